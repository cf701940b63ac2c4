// The kernel's ray record for one ray of a scan: every field set in one place.
#pragma once

#include "scene/embree.h"

namespace korvex {

// Hits closer than this along the (unnormalised) direction are not reported.
constexpr float ray_tnear = 0.0001f;
constexpr float ray_tfar = 1e30f;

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
