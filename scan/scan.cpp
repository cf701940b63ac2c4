#include "scan/scan.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "scan/batch.h"
#include "scan/ray_record.h"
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

void validate_rays(const ArrayView<float>& origins, const ArrayView<float>& dirs) {
    if (!origins.is_rows_of(3)) throw std::runtime_error("origins must be Rx3");
    if (!dirs.is_rows_of(3)) throw std::runtime_error("dirs must be Rx3");
    if (origins.shape[0] != dirs.shape[0]) {
        throw std::runtime_error("origins and dirs must have same length");
    }
    constexpr auto max_rays = std::numeric_limits<std::ptrdiff_t>::max() /
                              static_cast<std::ptrdiff_t>(row_width * sizeof(float));
    if (origins.shape[0] > max_rays) {
        throw std::runtime_error("a batch of " + std::to_string(origins.shape[0]) +
                                 " rays is too large for one result array");
    }
}

// Applies the default label to a resolved 0 and counts the hit.
int32_t finish_label(const Lidar& lidar, int32_t label, LocalCounts& counts) {
    const int32_t default_label = lidar.default_label;
    if (label == 0 && default_label >= 0) label = default_label;
    counts.count(total_hits);
    if (default_label >= 0 && label == default_label) counts.count(default_applied);
    counts.count_label(label);
    return label;
}

void write_miss(float* row) {
    const float nan = quiet_nan();
    for (std::size_t c = 0; c < row_width; ++c) row[c] = nan;
}

void cast_ray(const Lidar& lidar, const float* org, const float* dir, float* row,
              LocalCounts& counts) {
    if (!ray_is_castable(org, dir)) {
        write_miss(row);
        return;
    }
    RTCRayHit rayhit;
    fill_ray(rayhit, org, dir);
    kernel::IntersectArguments args;
    kernel::init_intersect_arguments(args);
    kernel::intersect1(lidar.scene.get(), rayhit, args);
    // A primitive id outside the mesh can only come from the kernel's handling of invalid input
    // (NaN coordinates); it is reported as a miss rather than read past the triangle tables.
    if (rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID ||
        rayhit.hit.primID >= lidar.prim_obj_ids.size()) {
        write_miss(row);
        return;
    }
    const float t = rayhit.ray.tfar;
    // A hit can only lie within the ray's range; anything else is the kernel giving up on
    // coordinates too large for it.
    if (!(t <= ray_tfar)) {
        write_miss(row);
        return;
    }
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
                                             const ArrayView<float>& dirs,
                                             const InterruptCheck& interrupted) {
    validate_rays(origins, dirs);
    const auto ray_count = static_cast<std::size_t>(origins.shape[0]);
    auto buffer = std::make_shared<ResultBuffer>(ray_count * row_width);
    // Keeps the data pointer valid for an empty batch too, so the array always views a buffer.
    buffer->reserve(1);
    lidar.result_buffer = buffer;
    lidar.label_cache.prepare(lidar);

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
