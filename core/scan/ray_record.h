// The kernel's ray record for one ray of a scan: every field set in one place.
#pragma once

#include <cmath>

#include "kernel/embree.h"

namespace korvex {

// Hits closer than this along the (unnormalised) direction are not reported.
constexpr float ray_tnear = 0.0001f;
constexpr float ray_tfar = 1e30f;

// The kernel takes only rays whose origin and direction components are finite and at most this
// large in magnitude (some builds abort the process on any other). No other ray can hit anything.
constexpr float kernel_coordinate_limit = 1.844e18f;

inline bool ray_is_castable(const float* org, const float* dir) {
    bool castable = true;
    for (int i = 0; i < 3; ++i) {
        // Written so that NaN fails the comparison.
        castable &= std::fabs(org[i]) <= kernel_coordinate_limit;
        castable &= std::fabs(dir[i]) <= kernel_coordinate_limit;
    }
    return castable;
}

inline void fill_ray(RTCRayHit& rayhit, const float* org, const float* dir) {
    rayhit.ray.org_x = org[0];
    rayhit.ray.org_y = org[1];
    rayhit.ray.org_z = org[2];
    rayhit.ray.tnear = ray_tnear;
    rayhit.ray.dir_x = dir[0];
    rayhit.ray.dir_y = dir[1];
    rayhit.ray.dir_z = dir[2];
    rayhit.ray.time = 0.0f;
    rayhit.ray.tfar = ray_tfar;
    rayhit.ray.mask = 0xFFFFFFFFu;
    rayhit.ray.id = 0;
    rayhit.ray.flags = 0;
    rayhit.hit.primID = RTC_INVALID_GEOMETRY_ID;
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
}

}  // namespace korvex
