// The module `korvex`: the class Lidar and its method table, in order. Every method runs with the
// interpreter lock held from start to end; none releases it, which is what keeps calls on one Lidar
// from overlapping and lets the tables go without locks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "module/convert.h"
#include "module/readers.h"
#include "scan/scan.h"
#include "scene/lidar.h"
#include "semantics/class_maps.h"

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

// Runs the interpreter's signal handlers during a scan; a handler that raises (Ctrl-C's
// KeyboardInterrupt) stops the scan, which raises it once its workers have stopped.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::array_t<float> scan(Lidar& lidar, const InputArray<float>& origins,
                        const InputArray<float>& dirs) {
    return korvex::binding::result_array(
        korvex::scan_with_info(lidar, view_of(origins), view_of(dirs), check_signals));
}

py::dict get_and_reset_stats(Lidar& lidar) {
    py::dict stats = korvex::binding::stats_dict(lidar.stats);
    // Only once the whole dict exists: a failure above leaves the counts in place.
    korvex::reset_stats(lidar.stats);
    return stats;
}

// Marks the configuration changed before a setter touches a table, and rebuilds the scan's label
// cache when the setter ends, whether it succeeded or failed part-way: a scan then needs no memory
// beyond its result. A rebuild that fails leaves the cache to the next scan.
class ConfigurationUpdate {
  public:
    explicit ConfigurationUpdate(Lidar& lidar) : lidar_(lidar) { lidar_.configuration_changed(); }
    ~ConfigurationUpdate() {
        try {
            lidar_.label_cache.prepare(lidar_);
        } catch (...) {
        }
    }
    ConfigurationUpdate(const ConfigurationUpdate&) = delete;
    ConfigurationUpdate& operator=(const ConfigurationUpdate&) = delete;

  private:
    Lidar& lidar_;
};

}  // namespace

PYBIND11_MODULE(korvex, m) {
    py::class_<Lidar>(m, "Lidar")
        .def(py::init(&make_lidar))
        .def("set_semantics",
             [](Lidar& lidar, const py::list& objects) {
                 const ConfigurationUpdate update(lidar);
                 korvex::binding::read_semantics(lidar, objects);
             })
        .def("set_prim_class_ids",
             [](Lidar& lidar, const InputArray<int32_t>& prim_class_ids) {
                 const ConfigurationUpdate update(lidar);
                 korvex::set_prim_class_ids(lidar, view_of(prim_class_ids));
             })
        .def("set_class_rules",
             [](Lidar& lidar, const py::list& rules) {
                 const ConfigurationUpdate update(lidar);
                 korvex::binding::read_class_rules(lidar, rules);
             })
        .def("set_face_class_map",
             [](Lidar& lidar, const py::dict& pairs) {
                 const ConfigurationUpdate update(lidar);
                 korvex::binding::read_class_map(lidar.face_class_map, pairs);
             })
        .def("set_object_class_map",
             [](Lidar& lidar, const py::dict& pairs) {
                 const ConfigurationUpdate update(lidar);
                 korvex::binding::read_class_map(lidar.object_class_map, pairs);
             })
        .def("scan_with_info", &scan)
        .def("get_class_map", &korvex::binding::class_map_dict)
        .def("get_and_reset_stats", &get_and_reset_stats);
}
