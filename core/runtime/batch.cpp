#include "runtime/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace korvex {

namespace {

// Adds a thread's counts to the shared statistics when its share ends, whether it returns or
// throws.
class CountsFlush {
  public:
    explicit CountsFlush(ScanStats& stats) : stats_(stats) {}
    ~CountsFlush() { add_counts(stats_, counts); }
    CountsFlush(const CountsFlush&) = delete;
    CountsFlush& operator=(const CountsFlush&) = delete;

    LocalCounts counts;

  private:
    ScanStats& stats_;
};

// Blocks of a batch: [k * size, min((k + 1) * size, ray_count)).
struct Blocks {
    std::size_t ray_count;
    std::size_t size;

    std::size_t count() const { return (ray_count + size - 1) / size; }
    std::size_t begin(std::size_t k) const { return k * size; }
    std::size_t end(std::size_t k) const { return std::min(begin(k) + size, ray_count); }
};

void run_alone(ScanStats& stats, const Blocks& blocks, const RangeCaster& cast,
               const InterruptCheck& interrupted) {
    CountsFlush flush(stats);
    for (std::size_t k = 0; k < blocks.count(); ++k) {
        if (interrupted) interrupted();
        cast(blocks.begin(k), blocks.end(k), flush.counts);
    }
}

// What the threads of one shared batch have in common.
class SharedBatch {
  public:
    SharedBatch(ScanStats& stats, const Blocks& blocks, const RangeCaster& cast,
                const InterruptCheck& interrupted)
        : stats_(stats), blocks_(blocks), cast_(cast), interrupted_(interrupted) {}

    // One thread's share: the next free block until none is left or the batch stops.
    void take_part(bool calling_thread) {
        CountsFlush flush(stats_);
        for (;;) {
            if (calling_thread) check_interrupt();
            if (stopped_.load(std::memory_order_relaxed)) return;
            const std::size_t k = next_block_.fetch_add(1, std::memory_order_relaxed);
            if (k >= blocks_.count()) return;
            try {
                cast_(blocks_.begin(k), blocks_.end(k), flush.counts);
            } catch (...) {
                record_failure(k);
            }
        }
    }

    // On the calling thread only.
    void check_interrupt() {
        if (!interrupted_ || interruption_) return;
        try {
            interrupted_();
        } catch (...) {
            interruption_ = std::current_exception();
            stopped_.store(true, std::memory_order_relaxed);
        }
    }

    void rethrow_outcome() const {
        if (interruption_) std::rethrow_exception(interruption_);
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    void record_failure(std::size_t block) {
        const std::lock_guard<std::mutex> lock(failure_lock_);
        if (block < failed_block_) {
            failed_block_ = block;
            failure_ = std::current_exception();
        }
    }

    ScanStats& stats_;
    const Blocks blocks_;
    const RangeCaster& cast_;
    const InterruptCheck& interrupted_;
    std::atomic<std::size_t> next_block_{0};
    std::atomic<bool> stopped_{false};
    std::mutex failure_lock_;
    std::size_t failed_block_ = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure_;
    std::exception_ptr interruption_;  // calling thread only
};

}  // namespace

std::size_t block_rays(std::size_t ray_count, std::size_t threads) {
    // Small enough that each thread takes several blocks (a late or busy thread then delays the
    // batch by one block), large enough that taking one is rare next to casting it.
    constexpr std::size_t smallest = 64;
    constexpr std::size_t largest = 256;
    constexpr std::size_t blocks_per_thread = 8;
    const std::size_t even = ray_count / (std::max<std::size_t>(threads, 1) * blocks_per_thread);
    return std::clamp(even, smallest, largest);
}

namespace {

void run_blocks(const BatchRunner& runner, const Blocks& blocks, bool shared,
                const RangeCaster& cast, const InterruptCheck& interrupted) {
    if (!shared) {
        run_alone(runner.stats, blocks, cast, interrupted);
        return;
    }
    SharedBatch batch(runner.stats, blocks, cast, interrupted);
    const std::thread::id calling_thread = std::this_thread::get_id();
    runner.pool->run_shared(
        [&batch, calling_thread] { batch.take_part(std::this_thread::get_id() == calling_thread); },
        [&batch] { batch.check_interrupt(); });
    batch.rethrow_outcome();
}

}  // namespace

void run_batch(const BatchRunner& runner, std::size_t ray_count, const RangeCaster& cast,
               const InterruptCheck& interrupted) {
    const std::size_t threads = runner.threads();
    const Blocks blocks{ray_count, block_rays(ray_count, threads)};
    run_blocks(runner, blocks, threads >= 2 && ray_count >= parallel_min_rays, cast, interrupted);
}

void run_in_blocks(const BatchRunner& runner, std::size_t item_count, std::size_t block_size,
                   const RangeCaster& cast, const InterruptCheck& interrupted) {
    const Blocks blocks{item_count, std::max<std::size_t>(block_size, 1)};
    run_blocks(runner, blocks, runner.threads() >= 2 && blocks.count() > 1, cast, interrupted);
}

}  // namespace korvex
