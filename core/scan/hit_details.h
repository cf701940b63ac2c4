// Scans for a sensor model: next to the rows of scan_with_info, what it needs from each hit (its
// distance along the ray, its triangle, the surface normal there, and the object id and label as
// integers), and a frame of a sensor's own directions cast from one pose without arrays of world
// rays.
#pragma once

#include <cstdint>
#include <limits>

#include "kernel/array_view.h"
#include "runtime/batch.h"
#include "scan/scan_target.h"

namespace korvex {

// Caller-owned outputs for R rays, each C-contiguous. rows is always given; the others are given
// all together or not at all (nullptr). On a miss: the row is five quiet NaNs, distance and normal
// are NaN, triangle, object_id and label are -1.
struct HitDetailArrays {
    float* rows;                   // R x 5: x, y, z, object id, label
    float* distance = nullptr;     // R: the hit's ray parameter (its distance for a unit direction)
    int32_t* triangle = nullptr;   // R: the mesh triangle hit
    float* normal = nullptr;       // R x 3: the triangle's unit geometric normal (FrameOptions)
    int32_t* object_id = nullptr;  // R
    int32_t* label = nullptr;      // R
};

// What a frame does with its hits after they are counted. A hit whose ray parameter exceeds
// max_range becomes a miss; sensor_frame gives x, y, z in the sensor frame (posed scans only).
// normal_faces_ray turns each normal to face the ray's origin; without it the normal is the
// triangle's own, (v1 - v0) x (v2 - v0) of its vertices in index order, so a back face shows.
struct FrameOptions {
    float max_range = std::numeric_limits<float>::infinity();
    bool sensor_frame = false;
    bool normal_faces_ray = true;
};

// A sensor's pose: world = rotation * sensor + position, rotation row-major.
struct SensorPose {
    float rotation[9];
    float position[3];
};

// Casts R rays (origins and dirs: R x 3, C-contiguous) on the target's batch runner with its scene
// and label cache, counted in its statistics as scan_with_info counts them. Without options the
// rows are bit for bit those of scan_with_info. Throws as scan_with_info throws, after every range
// has finished; the outputs then hold misses and finished rows. `interrupted` runs on the calling
// thread between blocks of rays; what it throws stops the scan.
void scan_hit_details(const ScanTarget& target, const ArrayView<float>& origins,
                      const ArrayView<float>& dirs, const HitDetailArrays& out,
                      const FrameOptions& options = {}, const InterruptCheck& interrupted = {});

// As scan_hit_details for R rays that all start at pose.position and point along
// rotation * sensor_dirs[i], each component summed left to right in float32 (as
// d[:, 0] * r[0] + d[:, 1] * r[1] + d[:, 2] * r[2] in NumPy). In the sensor frame a hit is
// t * sensor_dirs[i].
void scan_posed(const ScanTarget& target, const ArrayView<float>& sensor_dirs,
                const SensorPose& pose, const HitDetailArrays& out,
                const FrameOptions& options = {}, const InterruptCheck& interrupted = {});

}  // namespace korvex
