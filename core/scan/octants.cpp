#include "scan/octants.h"

#include "scan/ray_query.h"

namespace korvex {

Octants scene_octants(RTCScene scene) {
    RTCBounds bounds;
    rtcGetSceneBounds(scene, &bounds);
    const float centre[3] = {0.5f * (bounds.lower_x + bounds.upper_x),
                             0.5f * (bounds.lower_y + bounds.upper_y),
                             0.5f * (bounds.lower_z + bounds.upper_z)};
    return Octants(centre);
}

bool worth_octant_passes(const float* origins, std::size_t ray_count, std::size_t threads,
                         std::size_t triangles) {
    return ray_count >= octant_passes_min_rays && threads <= octant_passes_max_threads &&
           triangles >= octant_passes_min_triangles && !share_one_origin(origins, 0, stream_rays);
}

}  // namespace korvex
