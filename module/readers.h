// The setters' side of the binding: read the caller's lists and dicts into the Lidar's tables, and
// turn the Lidar's results into Python objects. Each setter stops at the first element that fails,
// leaving what the elements before it loaded.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "scene/lidar.h"

namespace korvex::binding {

namespace py = pybind11;

void read_semantics(Lidar& lidar, const py::list& objects);
void read_class_rules(Lidar& lidar, const py::list& rules);
void read_class_map(std::unordered_map<int32_t, int32_t>& map, const py::dict& pairs);

// An (R, 5) float32 array over the buffer; a capsule holding a share of the buffer is its base.
py::array_t<float> result_array(std::shared_ptr<ResultBuffer> buffer);
py::dict class_map_dict(const Lidar& lidar);
py::dict stats_dict(const ScanStats& stats);

}  // namespace korvex::binding
