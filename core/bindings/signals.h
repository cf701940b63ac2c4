// Runs the interpreter's signal handlers during a scan; a handler that raises (Ctrl-C's
// KeyboardInterrupt) stops the scan, which raises it once its workers have stopped. Passed to the
// core's scans as their interrupt check: it runs on the calling thread only.
#pragma once

#include <pybind11/pybind11.h>

namespace korvex::binding {

inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace korvex::binding
