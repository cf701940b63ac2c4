// The module `korvex_tools._details`: scans of a korvex.Lidar for sensor models. They share the
// Lidar type with `korvex` (both modules are built with one pybind11) and, like every method of
// `korvex`, take the Lidar's call gate while they run (bindings/lidar_caster.h), so they never
// overlap a setter or another scan of the same Lidar.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings/convert.h"
#include "bindings/lidar_caster.h"
#include "bindings/signals.h"
#include "labels/instances.h"
#include "lidar/lidar.h"
#include "scan/hit_details.h"
#include "scan/ray_query.h"

namespace py = pybind11;
using korvex::Lidar;
using korvex::binding::InputArray;
using korvex::binding::view_of;

namespace {

constexpr const char* scan_details_doc =
    R"(scan_details(lidar, origins, dirs, max_range=inf, face_ray=True) -> dict

Casts R rays (origins and dirs: (R, 3) float32) on the Lidar, counted in its statistics as
scan_with_info counts them, and returns a dict of arrays, one entry per ray:
  rows      (R, 5) float32  x, y, z, object id, label: those of scan_with_info
  distance  (R,) float32    the hit's ray parameter: its distance for a unit direction
  triangle  (R,) int32      the mesh triangle hit
  normal    (R, 3) float32  the triangle's unit geometric normal, facing against the ray; with
                            face_ray=False the triangle's own, (v1 - v0) x (v2 - v0) of its
                            vertices in index order, which points away from the ray on a back face
  object    (R,) int32      the object id
  label     (R,) int32      the label
A miss has NaN in rows, distance and normal, and -1 in triangle, object and label. A hit whose
ray parameter exceeds max_range is counted, then reported as a miss.)";

constexpr const char* object_instances_doc =
    R"(object_instances(lidar) -> (N,) int64

The instance of each of the Lidar's N objects (an object id is its position in the list given to
set_semantics): the nearest of the object and its ancestors, as the Lidar links them, that
carries a class (a class id or class name, a name matched by the pattern by which a flexible rule
names what it labels, or a parent named by a legacy rule's search_name); -1 when none does.)";

constexpr const char* scan_posed_doc =
    R"(scan_posed(lidar, dirs, rotation, position, max_range=inf, frame="world", details=False,
           face_ray=True)

Casts a sensor's frame: R rays (dirs: (R, 3) float32 in the sensor frame) from `position`, each
along rotation @ dirs[i] (rotation (3, 3) and position (3,), rounded to float32; each component
summed left to right in float32). Counted as scan_with_info counts. A hit whose ray parameter
exceeds max_range is counted, then reported as a miss. frame "sensor" gives x, y, z in the sensor
frame (t * dirs[i]). Returns the (R, 5) rows, or with details=True the dict of scan_details,
whose normals face_ray turns as there.)";

struct Outputs {
    py::array_t<float> rows;
    py::array_t<float> distance;
    py::array_t<int32_t> triangle;
    py::array_t<float> normal;
    py::array_t<int32_t> object_id;
    py::array_t<int32_t> label;
    korvex::HitDetailArrays arrays{};

    Outputs(py::ssize_t rays, bool details) : rows({rays, py::ssize_t{5}}) {
        arrays.rows = rows.mutable_data();
        if (!details) return;
        distance = py::array_t<float>(rays);
        triangle = py::array_t<int32_t>(rays);
        normal = py::array_t<float>({rays, py::ssize_t{3}});
        object_id = py::array_t<int32_t>(rays);
        label = py::array_t<int32_t>(rays);
        arrays.distance = distance.mutable_data();
        arrays.triangle = triangle.mutable_data();
        arrays.normal = normal.mutable_data();
        arrays.object_id = object_id.mutable_data();
        arrays.label = label.mutable_data();
    }

    py::dict as_dict() const {
        py::dict result;
        result["rows"] = rows;
        result["distance"] = distance;
        result["triangle"] = triangle;
        result["normal"] = normal;
        result["object"] = object_id;
        result["label"] = label;
        return result;
    }
};

korvex::FrameOptions frame_options(double max_range, const std::string& frame, bool face_ray) {
    if (!(max_range > 0.0)) throw py::value_error("max_range must be a positive number");
    if (frame != "world" && frame != "sensor") {
        throw py::value_error("frame must be 'world' or 'sensor', not '" + frame + "'");
    }
    korvex::FrameOptions options;
    options.max_range = static_cast<float>(max_range);
    options.sensor_frame = frame == "sensor";
    options.normal_faces_ray = face_ray;
    return options;
}

py::dict scan_details(Lidar& lidar, const InputArray<float>& origins, const InputArray<float>& dirs,
                      double max_range, bool face_ray) {
    const auto options = frame_options(max_range, "world", face_ray);
    const auto origin_view = view_of(origins);
    const auto dir_view = view_of(dirs);
    korvex::validate_rays(origin_view, dir_view, 5);
    Outputs out(origins.shape(0), true);
    korvex::scan_hit_details(lidar.scan_target(), origin_view, dir_view, out.arrays, options,
                             korvex::binding::check_signals);
    return out.as_dict();
}

korvex::SensorPose sensor_pose(const InputArray<double>& rotation,
                               const InputArray<double>& position) {
    if (rotation.ndim() != 2 || rotation.shape(0) != 3 || rotation.shape(1) != 3) {
        throw py::value_error("rotation must be 3x3");
    }
    if (position.ndim() != 1 || position.shape(0) != 3) {
        throw py::value_error("position must hold 3 numbers");
    }
    korvex::SensorPose pose;
    for (std::size_t i = 0; i < 9; ++i) pose.rotation[i] = static_cast<float>(rotation.data()[i]);
    for (std::size_t i = 0; i < 3; ++i) pose.position[i] = static_cast<float>(position.data()[i]);
    return pose;
}

py::object scan_posed(Lidar& lidar, const InputArray<float>& dirs,
                      const InputArray<double>& rotation, const InputArray<double>& position,
                      double max_range, const std::string& frame, bool details, bool face_ray) {
    const auto options = frame_options(max_range, frame, face_ray);
    const korvex::SensorPose pose = sensor_pose(rotation, position);
    const auto dir_view = view_of(dirs);
    if (!dir_view.is_rows_of(3)) throw std::runtime_error("dirs must be Rx3");
    korvex::validate_rays(dir_view, dir_view, 5);
    Outputs out(dirs.shape(0), details);
    korvex::scan_posed(lidar.scan_target(), dir_view, pose, out.arrays, options,
                       korvex::binding::check_signals);
    if (details) return out.as_dict();
    return out.rows;
}

py::array_t<int64_t> object_instances(const Lidar& lidar) {
    const std::vector<int64_t> instances = korvex::object_instances(lidar.tables());
    py::array_t<int64_t> result(static_cast<py::ssize_t>(instances.size()));
    std::copy(instances.begin(), instances.end(), result.mutable_data());
    return result;
}

}  // namespace

PYBIND11_MODULE(_details, m) {
    // Registers korvex.Lidar, which the scans take, before any call can need it.
    py::module_::import("korvex");
    const double unlimited = std::numeric_limits<double>::infinity();
    m.def("scan_details", &scan_details, py::arg("lidar"), py::arg("origins"), py::arg("dirs"),
          py::arg("max_range") = unlimited, py::arg("face_ray") = true, scan_details_doc);
    m.def("scan_posed", &scan_posed, py::arg("lidar"), py::arg("dirs"), py::arg("rotation"),
          py::arg("position"), py::arg("max_range") = unlimited, py::arg("frame") = "world",
          py::arg("details") = false, py::arg("face_ray") = true, scan_posed_doc);
    m.def("object_instances", &object_instances, py::arg("lidar"), object_instances_doc);
}
