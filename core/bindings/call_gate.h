// Calls on one Lidar never overlap. The interpreter lock does not ensure it: a setter that reads a
// Python object running Python code (a mapping's __getitem__, an __index__) lets other threads in,
// and a scan between two of a setter's reads would label with half a configuration.
//
// A call holds its Lidar's gate from the moment its `self` is converted until its arguments are
// released. A call from another thread waits for the gate without the interpreter lock; a call
// from the thread that holds the gate (from code that the running call ran) raises, as does a
// wait that would close a cycle of threads waiting for each other's Lidars. A signal ends a wait
// (KeyboardInterrupt for Ctrl-C) within a tenth of a second.
//
// The gates live in one table, keyed by the Lidar's address, with an entry only while a call runs
// or waits. A Lidar is never freed while it has one: the running and the waiting calls each hold a
// reference to its Python object.
#pragma once

namespace korvex::binding {

class LidarCall {
  public:
    // Returns once this thread holds the gate of the Lidar at `lidar`. Throws std::runtime_error
    // for a call re-entered on the thread that holds it, and for a wait that would deadlock;
    // throws pybind11::error_already_set when a signal handler raises during the wait.
    explicit LidarCall(const void* lidar);
    ~LidarCall();

    LidarCall(const LidarCall&) = delete;
    LidarCall& operator=(const LidarCall&) = delete;

  private:
    const void* lidar_;
};

}  // namespace korvex::binding
