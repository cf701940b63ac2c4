#include "scan/scan.h"

#include <cstring>

#include "scan/batch.h"
#include "scan/ray_query.h"
#include "semantics/label_resolution.h"

namespace korvex {

namespace {

constexpr std::size_t row_width = 5;

float quiet_nan() {
    const uint32_t bits = 0x7FC00000u;
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void write_miss(float* row) {
    const float nan = quiet_nan();
    for (std::size_t c = 0; c < row_width; ++c) row[c] = nan;
}

void cast_ray(const Lidar& lidar, const float* org, const float* dir, float* row,
              LocalCounts& counts) {
    RTCRayHit rayhit;
    if (!query_ray(lidar, org, dir, rayhit)) {
        write_miss(row);
        return;
    }
    const float t = rayhit.ray.tfar;
    const float x = t * dir[0] + org[0];
    const float y = t * dir[1] + org[1];
    const float z = t * dir[2] + org[2];
    // The cache's triangle entry holds the object id that the geometry's user data (prim_obj_ids)
    // gives this triangle, next to its class, in one read.
    const LabelCache::Hit hit = lidar.label_cache.resolve_hit(lidar, rayhit.hit.primID, counts);
    const int32_t label = finish_label(lidar, hit.label, counts);
    row[0] = x;
    row[1] = y;
    row[2] = z;
    row[3] = static_cast<float>(hit.object_id);
    row[4] = static_cast<float>(label);
}

void cast_range(const Lidar& lidar, const float* origins, const float* dirs, float* results,
                std::size_t begin, std::size_t end, LocalCounts& counts) {
    // Rows start as misses, so a range that fails part-way leaves no stale values behind; each
    // range fills its own rows, in parallel and just before it writes them.
    for (std::size_t i = begin; i < end; ++i) write_miss(results + row_width * i);
    for (std::size_t i = begin; i < end; ++i) {
        cast_ray(lidar, origins + 3 * i, dirs + 3 * i, results + row_width * i, counts);
    }
}

}  // namespace

std::shared_ptr<ResultBuffer> scan_with_info(Lidar& lidar, const ArrayView<float>& origins,
                                             const ArrayView<float>& dirs) {
    validate_rays(origins, dirs, row_width);
    const auto ray_count = static_cast<std::size_t>(origins.shape[0]);
    auto buffer = std::make_shared<ResultBuffer>(ray_count * row_width);
    // Keeps the data pointer valid for an empty batch too, so the array always views a buffer.
    buffer->reserve(1);
    lidar.result_buffer = buffer;
    lidar.label_cache.prepare(lidar);

    const float* org = origins.data;
    const float* dir = dirs.data;
    float* results = buffer->data();
    run_batch(lidar, ray_count,
              [&lidar, org, dir, results](std::size_t begin, std::size_t end, LocalCounts& counts) {
                  cast_range(lidar, org, dir, results, begin, end, counts);
              });
    return buffer;
}

}  // namespace korvex
