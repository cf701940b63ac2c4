// Running one batch of rays: serially on the calling thread, or shared out in blocks between the
// calling thread and a pool's workers. Everything that casts rays for a Lidar goes through here,
// so that every kind of scan shares one way of cutting a batch, of counting, of stopping on an
// interrupt and of reporting a failure.
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/scan_stats.h"
#include "runtime/worker_pool.h"

namespace korvex {

// Batches below this size are cast on the calling thread alone.
constexpr std::size_t parallel_min_rays = 256;

// Casts rays [begin, end) of the batch, counting into `counts`. Called from worker threads, at
// the same time for disjoint ranges; it must not touch Python.
using RangeCaster = std::function<void(std::size_t begin, std::size_t end, LocalCounts& counts)>;

// Called on the calling thread between blocks and while it waits for the workers; throws to stop
// the batch (the module's check for a pending Ctrl-C).
using InterruptCheck = std::function<void()>;

// What a batch runs on: the calling thread and, when there is a pool, its workers; and the
// statistics that each thread's counts are added to. A Lidar gives its own (Lidar::batches).
struct BatchRunner {
    WorkerPool* pool;
    ScanStats& stats;

    // Threads that cast a batch: the calling thread and the pool's workers.
    std::size_t threads() const { return pool != nullptr ? pool->thread_count() : 1; }
};

// Rays that one thread takes at a time from a batch of `ray_count` rays shared by `threads`.
std::size_t block_rays(std::size_t ray_count, std::size_t threads);

// Calls `cast` on ranges (blocks of block_rays rays) that together cover [0, ray_count) once
// each, in ascending order on each thread: on the calling thread alone below parallel_min_rays
// rays or with a pool of one thread, else on the calling thread and the pool's workers, each
// taking the next block until none is left. Each thread's counts are added to runner.stats when
// its share ends, whether it returns or throws.
//
// On the calling thread alone, what a range throws propagates at once. Shared, a range that
// throws stops at that ray and the other blocks are still cast; once every block has finished, the
// failure of the lowest block (so of the lowest ray) is rethrown.
//
// `interrupted` runs on the calling thread between its blocks and while it waits. When it throws,
// no thread starts another block, and its exception is rethrown once every block begun has
// finished: the rows and counts are then those of the rays cast.
void run_batch(const BatchRunner& runner, std::size_t ray_count, const RangeCaster& cast,
               const InterruptCheck& interrupted = {});

// The same for work of any kind cut into blocks of `block_size` items (at least 1): shared on the
// calling thread and the pool's workers whenever there is more than one block and the pool has
// more than one thread, else on the calling thread alone.
void run_in_blocks(const BatchRunner& runner, std::size_t item_count, std::size_t block_size,
                   const RangeCaster& cast, const InterruptCheck& interrupted = {});

}  // namespace korvex
