#include "scan/hit_details.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "labels/label_cache.h"
#include "runtime/batch.h"
#include "scan/ray_query.h"

namespace korvex {

namespace {

bool has_details(const HitDetailArrays& out) { return out.distance != nullptr; }

void write_miss(const HitDetailArrays& out, std::size_t i) {
    const float nan = quiet_nan();
    for (std::size_t c = 0; c < row_width; ++c) out.rows[row_width * i + c] = nan;
    if (!has_details(out)) return;
    out.distance[i] = nan;
    for (std::size_t c = 0; c < 3; ++c) out.normal[3 * i + c] = nan;
    out.triangle[i] = -1;
    out.object_id[i] = -1;
    out.label[i] = -1;
}

// The kernel's geometric normal, scaled to unit length and, with `face_ray`, turned to face the
// ray's origin. The kernel's Ng of a triangle is (v1 - v0) x (v2 - v0): its own winding normal.
void write_normal(const RTCRayHit& rayhit, const float* dir, bool face_ray, float* normal) {
    const double nx = rayhit.hit.Ng_x;
    const double ny = rayhit.hit.Ng_y;
    const double nz = rayhit.hit.Ng_z;
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    const double facing = nx * dir[0] + ny * dir[1] + nz * dir[2];
    const bool flip = face_ray && facing > 0.0;
    const double scale = (flip ? -1.0 : 1.0) / length;
    normal[0] = static_cast<float>(nx * scale);
    normal[1] = static_cast<float>(ny * scale);
    normal[2] = static_cast<float>(nz * scale);
}

// Writes the row (and details) of ray i from org along dir, whose cast came back in `rayhit`. Its
// hit is counted before the frame options apply, as a hit beyond the range is still a hit of the
// scene. `local` is the sensor-frame direction, used for a sensor-frame row. Inline: it runs once
// per ray, and as a call (ten arguments) it made a posed frame 3% slower than scan_with_info.
__attribute__((always_inline)) inline void write_detailed_ray(
    const LabelCache& labels, const RayQuery& query, const RTCRayHit& rayhit, const float* org,
    const float* dir, const float* local, const HitDetailArrays& out, const FrameOptions& options,
    std::size_t i, LocalCounts& counts) {
    if (!query.is_hit(rayhit)) {
        write_miss(out, i);
        return;
    }
    const float t = rayhit.ray.tfar;
    const uint32_t prim_id = rayhit.hit.primID;
    const LabelCache::Hit hit = labels.label_hit(prim_id, counts);
    const int32_t label = hit.label;
    if (t > options.max_range) {
        write_miss(out, i);
        return;
    }
    float* row = out.rows + row_width * i;
    if (options.sensor_frame) {
        row[0] = t * local[0];
        row[1] = t * local[1];
        row[2] = t * local[2];
    } else {
        row[0] = t * dir[0] + org[0];
        row[1] = t * dir[1] + org[1];
        row[2] = t * dir[2] + org[2];
    }
    row[3] = static_cast<float>(hit.object_id);
    row[4] = static_cast<float>(label);
    if (!has_details(out)) return;
    out.distance[i] = t;
    out.triangle[i] = static_cast<int32_t>(prim_id);
    write_normal(rayhit, dir, options.normal_faces_ray, out.normal + 3 * i);
    out.object_id[i] = hit.object_id;
    out.label[i] = label;
}

// Casts ray i from org along dir on its own and writes its row. `query` is the range's, set up
// once; `castable`: the ray's coordinates are known to pass ray_is_castable.
void cast_detailed_ray(const LabelCache& labels, RayQuery& query, const float* org,
                       const float* dir, const HitDetailArrays& out, const FrameOptions& options,
                       std::size_t i, LocalCounts& counts, bool castable) {
    RTCRayHit rayhit;
    if (!query.cast(org, dir, rayhit, castable)) {
        write_miss(out, i);
        return;
    }
    write_detailed_ray(labels, query, rayhit, org, dir, nullptr, out, options, i, counts);
}

// Casts rays [begin, end) with `cast_ray(i)`, each writing its own row once. A ray whose label
// throws leaves its row and the later ones misses, as if the rays after it had not been cast.
template <typename CastRay>
void cast_rows(const HitDetailArrays& out, std::size_t begin, std::size_t end,
               const CastRay& cast_ray) {
    std::size_t i = begin;
    try {
        for (; i < end; ++i) cast_ray(i);
    } catch (...) {
        for (std::size_t k = i; k < end; ++k) write_miss(out, k);
        throw;
    }
}

// A posed scan turns its rays into the world one stream run at a time, so that one pass checks
// the coordinates of the run before it is cast.
constexpr std::size_t posed_run = stream_rays;

void rotate(const SensorPose& pose, const float* local, float* world) {
    const float* r = pose.rotation;
    for (int row = 0; row < 3; ++row) {
        world[row] = r[3 * row] * local[0] + r[3 * row + 1] * local[1] + r[3 * row + 2] * local[2];
    }
}

void validate_sensor_dirs(const ArrayView<float>& dirs) {
    if (!dirs.is_rows_of(3)) throw std::runtime_error("dirs must be Rx3");
    validate_rays(dirs, dirs, row_width);
}

}  // namespace

void scan_hit_details(const ScanTarget& target, const ArrayView<float>& origins,
                      const ArrayView<float>& dirs, const HitDetailArrays& out,
                      const FrameOptions& options, const InterruptCheck& interrupted) {
    validate_rays(origins, dirs, row_width);
    if (options.sensor_frame) {
        throw std::invalid_argument("a scan of world rays has no sensor frame");
    }
    const auto ray_count = static_cast<std::size_t>(origins.shape[0]);
    target.update_labels();
    const LabelCache& labels = target.labels;
    const float* org = origins.data;
    const float* dir = dirs.data;
    run_batch(
        target.batches(), ray_count,
        [&](std::size_t begin, std::size_t end, LocalCounts& counts) {
            RayQuery query(target.scene, target.triangle_count());
            // Checked for the whole range at once; a range with a ray the kernel cannot take
            // checks each.
            const bool castable = rays_are_castable(org, dir, begin, end);
            if (!share_one_origin(org, begin, end)) {
                cast_rows(out, begin, end, [&](std::size_t i) {
                    cast_detailed_ray(labels, query, org + 3 * i, dir + 3 * i, out, options, i,
                                      counts, castable);
                });
                return;
            }
            OriginRun run(begin);
            const float* run_org = org + 3 * begin;
            cast_rows(out, begin, end, [&](std::size_t i) {
                if (i == run.end()) {
                    run.cast(query, labels, run_org, dir + 3 * i, i, std::min(i + stream_rays, end),
                             castable);
                }
                write_detailed_ray(labels, query, run.rayhit(i), run_org, dir + 3 * i, nullptr, out,
                                   options, i, counts);
            });
        },
        interrupted);
}

void scan_posed(const ScanTarget& target, const ArrayView<float>& sensor_dirs,
                const SensorPose& pose, const HitDetailArrays& out, const FrameOptions& options,
                const InterruptCheck& interrupted) {
    validate_sensor_dirs(sensor_dirs);
    const auto ray_count = static_cast<std::size_t>(sensor_dirs.shape[0]);
    target.update_labels();
    const LabelCache& labels = target.labels;
    const float* local = sensor_dirs.data;
    const bool origin_castable = coordinates_are_castable(pose.position, 3);
    run_batch(
        target.batches(), ray_count,
        [&](std::size_t begin, std::size_t end, LocalCounts& counts) {
            RayQuery query(target.scene, target.triangle_count());
            OriginRun run(begin);
            // A copy the compiler can keep in registers: the rotation below writes through a
            // float pointer, which might otherwise alias the caller's pose.
            const SensorPose range_pose = pose;
            float world[3 * posed_run];
            cast_rows(out, begin, end, [&](std::size_t i) {
                if (i == run.end()) {
                    const std::size_t run_end = std::min(i + posed_run, end);
                    for (std::size_t k = i; k < run_end; ++k) {
                        rotate(range_pose, local + 3 * k, world + 3 * (k - i));
                    }
                    const bool castable =
                        origin_castable && coordinates_are_castable(world, 3 * (run_end - i));
                    run.cast(query, labels, pose.position, world, i, run_end, castable);
                }
                write_detailed_ray(labels, query, run.rayhit(i), pose.position,
                                   world + 3 * (i - run.begin()), local + 3 * i, out, options, i,
                                   counts);
            });
        },
        interrupted);
}

}  // namespace korvex
