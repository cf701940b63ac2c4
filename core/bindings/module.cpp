// The module `korvex`: the class Lidar and its method table, in order. Calls on one Lidar never
// overlap: converting a method's `self` takes the Lidar's call gate (bindings/lidar_caster.h),
// which lets the tables go without locks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/convert.h"
#include "bindings/lidar_caster.h"
#include "bindings/readers.h"
#include "bindings/signals.h"
#include "lidar/configuration.h"
#include "lidar/lidar.h"
#include "scan/scan.h"

namespace py = pybind11;
using korvex::Lidar;
using korvex::binding::InputArray;
using korvex::binding::view_of;

namespace {

std::unique_ptr<Lidar> make_lidar(const InputArray<float>& vertices,
                                  const InputArray<uint32_t>& indices,
                                  const InputArray<int32_t>& prim_obj_ids) {
    return std::make_unique<Lidar>(
        korvex::MeshArrays{view_of(vertices), view_of(indices), view_of(prim_obj_ids)});
}

py::array_t<float> scan(Lidar& lidar, const InputArray<float>& origins,
                        const InputArray<float>& dirs) {
    return korvex::binding::result_array(korvex::scan_with_info(
        lidar.scan_target(), view_of(origins), view_of(dirs), korvex::binding::check_signals));
}

py::dict get_and_reset_stats(Lidar& lidar) {
    py::dict stats = korvex::binding::stats_dict(lidar.stats);
    // Only once the whole dict exists: a failure above leaves the counts in place.
    korvex::reset_stats(lidar.stats);
    return stats;
}

}  // namespace

PYBIND11_MODULE(korvex, m) {
    py::class_<Lidar>(m, "Lidar")
        .def(py::init(&make_lidar))
        .def("set_semantics", &korvex::binding::set_semantics)
        .def("set_prim_class_ids",
             [](Lidar& lidar, const InputArray<int32_t>& prim_class_ids) {
                 korvex::set_prim_class_ids(lidar, view_of(prim_class_ids));
             })
        .def("set_class_rules", &korvex::binding::set_class_rules)
        .def("set_face_class_map", &korvex::binding::set_face_class_map)
        .def("set_object_class_map", &korvex::binding::set_object_class_map)
        .def("scan_with_info", &scan)
        .def("get_class_map", &korvex::binding::class_map_dict)
        .def("get_and_reset_stats", &get_and_reset_stats);
}
