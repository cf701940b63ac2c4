#include "scan/scan.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "runtime/batch.h"
#include "scan/octants.h"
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
__attribute__((always_inline)) inline void write_label(const LabelCache& labels,
                                                       const PendingHit& hit, LocalCounts& counts) {
    // The cache's triangle entry holds the object id that the geometry's user data (prim_obj_ids)
    // gives this triangle, next to what its hits are labelled and counted with, in one read.
    const LabelCache::Hit labelled = labels.label_hit(hit.prim_id, counts);
    hit.row[3] = static_cast<float>(labelled.object_id);
    hit.row[4] = static_cast<float>(labelled.label);
}

// Writes each hit's object id and label once the next hit has been cast, so that the load of its
// triangle's entry (a cache miss on large scenes) overlaps that cast.
class DeferredLabels {
  public:
    DeferredLabels(const LabelCache& labels, LocalCounts& counts)
        : labels_(labels), counts_(counts) {}

    // A hit whose point is in `row`: its entry starts loading, and the hit before it is labelled.
    void add(float* row, uint32_t prim_id) {
        labels_.prefetch(prim_id);
        if (pending_.row) write_label(labels_, pending_, counts_);
        pending_ = {row, prim_id};
    }

    // Labels the last hit added.
    void finish() {
        if (pending_.row) write_label(labels_, pending_, counts_);
        pending_.row = nullptr;
    }

    // Casts one ray into `row`: a miss row at once; a hit's point at once, and its object id and
    // label after the next hit (add).
    void cast(RayQuery& query, const float* org, const float* dir, bool castable, float* row) {
        uint32_t prim_id = 0;
        if (!trace_ray(query, org, dir, castable, row, prim_id)) {
            write_miss(row);
            return;
        }
        add(row, prim_id);
    }

    // The row of the hit not labelled yet (also when its label threw); null when there is none.
    float* pending_row() const { return pending_.row; }

  private:
    const LabelCache& labels_;
    LocalCounts& counts_;
    PendingHit pending_{};
};

void cast_one_by_one(const ScanTarget& target, const float* origins, const float* dirs,
                     float* results, std::size_t begin, std::size_t end, LocalCounts& counts,
                     bool castable) {
    // A miss row is written as the ray comes back, a hit's point too, and its object id and
    // label after the next cast. A hit whose label throws leaves its row and the later ones
    // misses, as if the rays after it had not been cast.
    DeferredLabels labels(target.labels, counts);
    RayQuery query(target.scene, target.triangle_count());
    std::size_t i = begin;
    try {
        for (; i < end; ++i) {
            labels.cast(query, origins + 3 * i, dirs + 3 * i, castable, results + row_width * i);
        }
        labels.finish();
    } catch (...) {
        // The pending hit's row is the lowest not written yet: it and every later one are misses.
        const float* pending = labels.pending_row();
        const std::size_t first_unwritten =
            pending ? static_cast<std::size_t>(pending - results) / row_width : i;
        for (std::size_t k = first_unwritten; k < end; ++k) write_miss(results + row_width * k);
        throw;
    }
}

// Rays from one origin, cast in runs by the kernel's stream query; each run's rows are written
// after it comes back, in order, so that a hit whose label throws leaves its row and the later
// ones misses, as in cast_one_by_one.
void cast_in_runs(const ScanTarget& target, const float* origins, const float* dirs, float* results,
                  std::size_t begin, std::size_t end, LocalCounts& counts, bool castable) {
    const LabelCache& labels = target.labels;
    RayQuery query(target.scene, target.triangle_count());
    OriginRun run(begin);
    const float* org = origins + 3 * begin;
    std::size_t i = begin;
    try {
        for (; i < end; ++i) {
            if (i == run.end()) {
                run.cast(query, labels, org, dirs + 3 * i, i, std::min(i + stream_rays, end),
                         castable);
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
            write_label(labels, {row, rayhit.hit.primID}, counts);
        }
    } catch (...) {
        for (std::size_t k = i; k < end; ++k) write_miss(results + row_width * k);
        throw;
    }
}

void cast_range(const ScanTarget& target, const float* origins, const float* dirs, float* results,
                std::size_t begin, std::size_t end, LocalCounts& counts) {
    // Checked for the whole range at once; a range with a ray the kernel cannot take checks each.
    const bool castable = rays_are_castable(origins, dirs, begin, end);
    if (share_one_origin(origins, begin, end)) {
        cast_in_runs(target, origins, dirs, results, begin, end, counts, castable);
    } else {
        cast_one_by_one(target, origins, dirs, results, begin, end, counts, castable);
    }
}

// Rays that one task of the octant passes looks at: all of them, to cast those of its octant.
constexpr std::size_t octant_window_rays = 4096;
static_assert(octant_window_rays <= 65536, "a window's rays are listed by 16-bit offsets");

// Casts the rays of [begin, end) (at most octant_window_rays) that start in `octant` and skips
// the others. What a label throws propagates at once; the batch is then cast again in its own
// order.
void cast_octant_range(const ScanTarget& target, const Octants& octants, std::size_t octant,
                       const float* origins, const float* dirs, float* results, std::size_t begin,
                       std::size_t end, LocalCounts& counts) {
    // The octant's rays are picked out first, so that the direction and the row of the ray cast
    // after the next can be loaded during this cast: they lie anywhere in the window. The list is
    // the thread's own rather than on its stack, which may be as small as 32 KiB (a Python
    // thread's smallest).
    thread_local uint16_t picked[octant_window_rays];
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
        picked[count] = static_cast<uint16_t>(i - begin);
        count += octants.of(origins + 3 * i) == octant;
    }
    constexpr std::size_t ahead = 2;
    DeferredLabels labels(target.labels, counts);
    RayQuery query(target.scene, target.triangle_count());
    for (std::size_t k = 0; k < count; ++k) {
        if (k + ahead < count) {
            const std::size_t later = begin + picked[k + ahead];
            __builtin_prefetch(origins + 3 * later);
            __builtin_prefetch(dirs + 3 * later);
            __builtin_prefetch(results + row_width * later, 1);
        }
        const std::size_t i = begin + picked[k];
        labels.cast(query, origins + 3 * i, dirs + 3 * i, false, results + row_width * i);
    }
    labels.finish();
}

// Casts scattered rays octant by octant (scan/octants.h): the tasks of one pass, each a window of
// consecutive rays, are taken before those of the next. A label that throws stops it before it
// counts anything: it then returns false, and the caller casts the batch in its own order, which
// gives the rows, the counts and the error of the failing hit that the scan must give. When
// `interrupted` stops it, the rays cast are counted and the interruption propagates, as in a
// batch cast in its own order.
bool scan_by_octant(const ScanTarget& target, const float* origins, const float* dirs,
                    float* results, std::size_t ray_count, const InterruptCheck& interrupted) {
    const Octants octants = scene_octants(target.scene);
    const std::size_t windows = (ray_count + octant_window_rays - 1) / octant_window_rays;
    ScanStats counted;
    std::atomic<bool> label_failed{false};
    bool stopped = false;
    const InterruptCheck check = [&interrupted, &stopped] {
        if (!interrupted) return;
        try {
            interrupted();
        } catch (...) {
            stopped = true;
            throw;
        }
    };
    try {
        run_in_blocks(
            BatchRunner{target.batches().pool, counted}, octant_count * windows, 1,
            [&](std::size_t first_task, std::size_t end_task, LocalCounts& counts) {
                for (std::size_t task = first_task; task < end_task; ++task) {
                    const std::size_t begin = (task % windows) * octant_window_rays;
                    const std::size_t end = std::min(begin + octant_window_rays, ray_count);
                    try {
                        cast_octant_range(target, octants, task / windows, origins, dirs, results,
                                          begin, end, counts);
                    } catch (...) {
                        label_failed.store(true, std::memory_order_relaxed);
                        throw;
                    }
                }
            },
            check);
    } catch (...) {
        if (label_failed.load() && !stopped) return false;
        add_stats(target.batches().stats, counted);
        throw;
    }
    add_stats(target.batches().stats, counted);
    return true;
}

}  // namespace

std::shared_ptr<ResultBuffer> scan_with_info(const ScanTarget& target,
                                             const ArrayView<float>& origins,
                                             const ArrayView<float>& dirs,
                                             const InterruptCheck& interrupted) {
    validate_rays(origins, dirs, row_width);
    const auto ray_count = static_cast<std::size_t>(origins.shape[0]);
    auto buffer = std::make_shared<ResultBuffer>(ray_count * row_width);
    // Keeps the data pointer valid for an empty batch too, so the array always views a buffer.
    buffer->reserve(1);
    target.result_buffer = buffer;
    target.update_labels();

    const float* org = origins.data;
    const float* dir = dirs.data;
    float* results = buffer->data();
    if (worth_octant_passes(org, ray_count, target.batches().threads(), target.triangle_count()) &&
        scan_by_octant(target, org, dir, results, ray_count, interrupted)) {
        return buffer;
    }
    run_batch(
        target.batches(), ray_count,
        [&target, org, dir, results](std::size_t begin, std::size_t end, LocalCounts& counts) {
            cast_range(target, org, dir, results, begin, end, counts);
        },
        interrupted);
    return buffer;
}

}  // namespace korvex
