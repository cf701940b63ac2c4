// The setters' side of the binding: convert the caller's lists and dicts, element by element, into
// the plain values that the core's setters (lidar/configuration.h) load; and turn the Lidar's
// results into Python objects. Each setter stops at the first element that fails, leaving what the
// elements before it loaded.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "lidar/lidar.h"

namespace korvex::binding {

namespace py = pybind11;

void set_semantics(Lidar& lidar, const py::list& objects);
void set_class_rules(Lidar& lidar, const py::list& rules);
void set_face_class_map(Lidar& lidar, const py::dict& pairs);
void set_object_class_map(Lidar& lidar, const py::dict& pairs);

// An (R, 5) float32 array over the buffer; a capsule holding a share of the buffer is its base.
py::array_t<float> result_array(std::shared_ptr<ResultBuffer> buffer);
py::dict class_map_dict(const Lidar& lidar);
py::dict stats_dict(const ScanStats& stats);

}  // namespace korvex::binding
