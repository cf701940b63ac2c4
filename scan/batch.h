// Running one batch of rays: serially on the calling thread, or in ranges on the Lidar's worker
// pool. Everything that casts rays for a Lidar goes through here, so that every kind of scan shares
// one way of cutting a batch, of counting and of reporting a failure.
#pragma once

#include <cstddef>
#include <functional>

#include "scene/lidar.h"
#include "semantics/scan_stats.h"

namespace korvex {

// Batches below this size are cast on the calling thread.
constexpr std::size_t parallel_min_rays = 256;

// Casts rays [begin, end) of the batch, counting into `counts`. Called from worker threads, at
// the same time for disjoint ranges; it must not touch Python.
using RangeCaster = std::function<void(std::size_t begin, std::size_t end, LocalCounts& counts)>;

// Calls `cast` on ranges that together cover [0, ray_count) once each: on the calling thread
// below parallel_min_rays rays or with a pool of one worker, else on the pool. The counts of each
// range are added to lidar.stats when it ends, whether it returns or throws. Throws what a range
// threw, once every range has finished.
void run_batch(Lidar& lidar, std::size_t ray_count, const RangeCaster& cast);

}  // namespace korvex
