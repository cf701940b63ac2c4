#include "scan/scan.h"

#include <algorithm>
#include <cstring>

#include "scan/batch.h"
#include "scan/ray_query.h"

namespace korvex {

namespace {

void write_miss(float* row) {
    const float nan = quiet_nan();
    for (std::size_t c = 0; c < row_width; ++c) row[c] = nan;
}

// A hit whose row has its point but not yet its object id and label.
struct PendingHit {
    float* row;
    uint32_t prim_id;
};

// Casts one ray; true for a hit, whose point is then in the first three columns of `row`.
bool trace_ray(RayQuery& query, const float* org, const float* dir, bool castable, float* row,
               uint32_t& prim_id) {
    RTCRayHit rayhit;
    if (!query.cast(org, dir, rayhit, castable)) return false;
    const float t = rayhit.ray.tfar;
    row[0] = t * dir[0] + org[0];
    row[1] = t * dir[1] + org[1];
    row[2] = t * dir[2] + org[2];
    prim_id = rayhit.hit.primID;
    return true;
}

// Inline: it runs once per hit.
__attribute__((always_inline)) inline void write_label(const Lidar& lidar, const PendingHit& hit,
                                                       LocalCounts& counts) {
    // The cache's triangle entry holds the object id that the geometry's user data (prim_obj_ids)
    // gives this triangle, next to what its hits are labelled and counted with, in one read.
    const LabelCache::Hit labelled = lidar.label_cache.label_hit(hit.prim_id, counts);
    hit.row[3] = static_cast<float>(labelled.object_id);
    hit.row[4] = static_cast<float>(labelled.label);
}

void cast_one_by_one(const Lidar& lidar, const float* origins, const float* dirs, float* results,
                     std::size_t begin, std::size_t end, LocalCounts& counts, bool castable) {
    // A miss row is written as the ray comes back, a hit's point too, and its object id and
    // label once the next hit has been cast, so that the load of its triangle's entry (a cache
    // miss on large scenes) overlaps that cast. A hit whose label throws leaves its row and the
    // later ones misses, as if the rays after it had not been cast.
    PendingHit pending{};
    bool has_pending = false;
    RayQuery query(lidar);
    std::size_t i = begin;
    try {
        for (; i < end; ++i) {
            float* row = results + row_width * i;
            uint32_t prim_id = 0;
            if (!trace_ray(query, origins + 3 * i, dirs + 3 * i, castable, row, prim_id)) {
                write_miss(row);
                continue;
            }
            lidar.label_cache.prefetch(prim_id);
            if (has_pending) write_label(lidar, pending, counts);
            pending = {row, prim_id};
            has_pending = true;
        }
        if (has_pending) write_label(lidar, pending, counts);
    } catch (...) {
        // The pending hit's row is the lowest not written yet: it and every later one are misses.
        const std::size_t first_unwritten =
            has_pending ? static_cast<std::size_t>(pending.row - results) / row_width : i;
        for (std::size_t k = first_unwritten; k < end; ++k) write_miss(results + row_width * k);
        throw;
    }
}

// Rays from one origin, cast in runs by the kernel's stream query; each run's rows are written
// after it comes back, in order, so that a hit whose label throws leaves its row and the later
// ones misses, as in cast_one_by_one.
void cast_in_runs(const Lidar& lidar, const float* origins, const float* dirs, float* results,
                  std::size_t begin, std::size_t end, LocalCounts& counts, bool castable) {
    RayQuery query(lidar);
    OriginRun run(begin);
    const float* org = origins + 3 * begin;
    std::size_t i = begin;
    try {
        for (; i < end; ++i) {
            if (i == run.end()) {
                run.cast(query, lidar.label_cache, org, dirs + 3 * i, i,
                         std::min(i + stream_rays, end), castable);
            }
            float* row = results + row_width * i;
            const RTCRayHit& rayhit = run.rayhit(i);
            if (!query.is_hit(rayhit)) {
                write_miss(row);
                continue;
            }
            const float* dir = dirs + 3 * i;
            const float t = rayhit.ray.tfar;
            row[0] = t * dir[0] + org[0];
            row[1] = t * dir[1] + org[1];
            row[2] = t * dir[2] + org[2];
            write_label(lidar, {row, rayhit.hit.primID}, counts);
        }
    } catch (...) {
        for (std::size_t k = i; k < end; ++k) write_miss(results + row_width * k);
        throw;
    }
}

void cast_range(const Lidar& lidar, const float* origins, const float* dirs, float* results,
                std::size_t begin, std::size_t end, LocalCounts& counts) {
    // Checked for the whole range at once; a range with a ray the kernel cannot take checks each.
    const bool castable = rays_are_castable(origins, dirs, begin, end);
    if (share_one_origin(origins, begin, end)) {
        cast_in_runs(lidar, origins, dirs, results, begin, end, counts, castable);
    } else {
        cast_one_by_one(lidar, origins, dirs, results, begin, end, counts, castable);
    }
}

}  // namespace

std::shared_ptr<ResultBuffer> scan_with_info(Lidar& lidar, const ArrayView<float>& origins,
                                             const ArrayView<float>& dirs,
                                             const InterruptCheck& interrupted) {
    validate_rays(origins, dirs, row_width);
    const auto ray_count = static_cast<std::size_t>(origins.shape[0]);
    auto buffer = std::make_shared<ResultBuffer>(ray_count * row_width);
    // Keeps the data pointer valid for an empty batch too, so the array always views a buffer.
    buffer->reserve(1);
    lidar.result_buffer = buffer;
    lidar.label_cache.update(lidar);

    const float* org = origins.data;
    const float* dir = dirs.data;
    float* results = buffer->data();
    run_batch(
        lidar, ray_count,
        [&lidar, org, dir, results](std::size_t begin, std::size_t end, LocalCounts& counts) {
            cast_range(lidar, org, dir, results, begin, end, counts);
        },
        interrupted);
    return buffer;
}

}  // namespace korvex
