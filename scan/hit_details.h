// A scan that reports, next to the rows of scan_with_info, what a sensor model needs from each hit:
// its distance along the ray, its triangle, the surface normal there, and the object id and label
// as integers.
#pragma once

#include <cstdint>

#include "scene/array_view.h"
#include "scene/lidar.h"

namespace korvex {

// Caller-owned outputs for R rays, each C-contiguous. On a miss: the row is five quiet NaNs,
// distance and normal are NaN, triangle, object_id and label are -1.
struct HitDetailArrays {
    float* rows;         // R x 5: x, y, z, object id, label; bit for bit those of scan_with_info
    float* distance;     // R: the hit's ray parameter (its distance for a unit direction)
    int32_t* triangle;   // R: the mesh triangle hit
    float* normal;       // R x 3: the triangle's unit geometric normal, facing against the ray
    int32_t* object_id;  // R
    int32_t* label;      // R
};

// Casts R rays (origins and dirs: R x 3, C-contiguous) on the Lidar's pool with its scene and label
// configuration, counted in its statistics as scan_with_info counts them. Throws as scan_with_info
// throws, after every range has finished; the outputs then hold misses and finished rows.
void scan_hit_details(Lidar& lidar, const ArrayView<float>& origins, const ArrayView<float>& dirs,
                      const HitDetailArrays& out);

}  // namespace korvex
