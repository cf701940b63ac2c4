// What every kind of scan does for one ray before the label cache: the batch checks and the kernel
// query with its checks on the reported hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scan/ray_record.h"
#include "scene/array_view.h"
#include "scene/lidar.h"
#include "semantics/scan_stats.h"

namespace korvex {

// A result row: hit x, y, z, object id, label.
constexpr std::size_t row_width = 5;

// The quiet NaN (bit pattern 0x7FC00000) that every value of a miss row holds.
inline float quiet_nan() {
    const uint32_t bits = 0x7FC00000u;
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Throws std::runtime_error unless origins and dirs are R x 3 of one length, and R rows of
// `row_width` floats fit in one array.
void validate_rays(const ArrayView<float>& origins, const ArrayView<float>& dirs,
                   std::size_t row_width);

// True when every origin and direction coordinate of rays [begin, end) is castable (see
// ray_is_castable): one pass over the range, four or eight coordinates at a time, so that a range
// of ordinary rays is checked for a fraction of what a check per ray costs.
bool rays_are_castable(const float* origins, const float* dirs, std::size_t begin, std::size_t end);

// The same pass over `count` coordinates of any kind: true when every one is castable.
bool coordinates_are_castable(const float* values, std::size_t count);

// The forms of that pass over `count` coordinates that this processor can run, the one
// rays_are_castable uses first; each gives the answer of ray_is_castable on every ray. For tests.
using CoordinateCheck = bool (*)(const float* values, std::size_t count);
std::vector<CoordinateCheck> coordinate_checks();

// The kernel query of a scan's rays, its arguments set up once for all of them.
class RayQuery {
  public:
    explicit RayQuery(const Lidar& lidar)
        : scene_(lidar.scene.get()), triangle_count_(lidar.prim_obj_ids.size()) {
        kernel::init_intersect_arguments(args_);
    }

    // Casts one ray; true when it hit a triangle of the mesh, with the hit in `rayhit` (tfar,
    // primID, the geometric normal). Rays the kernel cannot take, and what the kernel reports for
    // invalid input, are misses. `castable`: the ray's coordinates are known to pass
    // ray_is_castable. Inline: it runs once per ray of every scan.
    bool cast(const float* org, const float* dir, RTCRayHit& rayhit, bool castable = false) {
        if (!castable && !ray_is_castable(org, dir)) return false;
        fill_ray(rayhit, org, dir);
        kernel::intersect1(scene_, rayhit, args_);
        // A primitive id outside the mesh can only come from the kernel's handling of invalid
        // input (NaN coordinates); it is reported as a miss rather than read past the triangle
        // tables.
        if (rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID || rayhit.hit.primID >= triangle_count_) {
            return false;
        }
        // A hit can only lie within the ray's range; anything else is the kernel giving up on
        // coordinates too large for it.
        return rayhit.ray.tfar <= ray_tfar;
    }

  private:
    RTCScene scene_;
    std::size_t triangle_count_;
    kernel::IntersectArguments args_;
};

}  // namespace korvex
