// The module `korvex_tools._details`: a scan of a korvex.Lidar that reports each hit's distance,
// triangle, normal, object id and label. It shares the Lidar type with `korvex` (both modules are
// built with one pybind11) and, like every method of `korvex`, keeps the interpreter lock from
// start to end, so it never overlaps a setter or another scan of the same Lidar.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "module/convert.h"
#include "scan/hit_details.h"
#include "scan/ray_query.h"
#include "scene/lidar.h"

namespace py = pybind11;
using korvex::Lidar;
using korvex::binding::InputArray;
using korvex::binding::view_of;

namespace {

constexpr const char* scan_details_doc = R"(scan_details(lidar, origins, dirs) -> dict

Casts R rays (origins and dirs: (R, 3) float32) on the Lidar, counted in its statistics as
scan_with_info counts them, and returns a dict of arrays, one entry per ray:
  rows      (R, 5) float32  x, y, z, object id, label: those of scan_with_info
  distance  (R,) float32    the hit's ray parameter: its distance for a unit direction
  triangle  (R,) int32      the mesh triangle hit
  normal    (R, 3) float32  the triangle's unit geometric normal, facing against the ray
  object    (R,) int32      the object id
  label     (R,) int32      the label
A miss has NaN in rows, distance and normal, and -1 in triangle, object and label.)";

py::dict scan_details(Lidar& lidar, const InputArray<float>& origins,
                      const InputArray<float>& dirs) {
    const auto origin_view = view_of(origins);
    const auto dir_view = view_of(dirs);
    korvex::validate_rays(origin_view, dir_view, 5);
    const py::ssize_t rays = origins.shape(0);
    py::array_t<float> rows({rays, py::ssize_t{5}});
    py::array_t<float> distance(rays);
    py::array_t<int32_t> triangle(rays);
    py::array_t<float> normal({rays, py::ssize_t{3}});
    py::array_t<int32_t> object_id(rays);
    py::array_t<int32_t> label(rays);
    const korvex::HitDetailArrays out{rows.mutable_data(),      distance.mutable_data(),
                                      triangle.mutable_data(),  normal.mutable_data(),
                                      object_id.mutable_data(), label.mutable_data()};
    korvex::scan_hit_details(lidar, origin_view, dir_view, out);
    py::dict result;
    result["rows"] = rows;
    result["distance"] = distance;
    result["triangle"] = triangle;
    result["normal"] = normal;
    result["object"] = object_id;
    result["label"] = label;
    return result;
}

}  // namespace

PYBIND11_MODULE(_details, m) {
    // Registers korvex.Lidar, which the scan takes, before any call can need it.
    py::module_::import("korvex");
    m.def("scan_details", &scan_details, py::arg("lidar"), py::arg("origins"), py::arg("dirs"),
          scan_details_doc);
}
