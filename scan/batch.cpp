#include "scan/batch.h"

#include <algorithm>
#include <exception>
#include <future>
#include <vector>

namespace korvex {

namespace {

// Adds a range's counts to the shared statistics when it ends, whether it returns or throws.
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

void run_range(Lidar& lidar, std::size_t begin, std::size_t end, const RangeCaster& cast) {
    CountsFlush flush(lidar.stats);
    cast(begin, end, flush.counts);
}

void run_in_chunks(Lidar& lidar, std::size_t ray_count, std::size_t chunk_count,
                   const RangeCaster& cast) {
    const std::size_t chunk_size = (ray_count + chunk_count - 1) / chunk_count;
    // Reserved up front, so that keeping a future can never fail once its chunk is queued.
    std::vector<std::future<void>> futures;
    futures.reserve(chunk_count);
    std::exception_ptr submit_failure;
    try {
        for (std::size_t k = 0; k < chunk_count; ++k) {
            const std::size_t begin = k * chunk_size;
            const std::size_t end = std::min(begin + chunk_size, ray_count);
            if (begin >= end) break;
            futures.push_back(lidar.pool->submit(
                [&lidar, &cast, begin, end] { run_range(lidar, begin, end, cast); }));
        }
    } catch (...) {
        submit_failure = std::current_exception();
    }
    // Every queued chunk must finish before the caller's arrays and buffers may go away.
    std::exception_ptr chunk_failure;
    for (std::future<void>& future : futures) {
        try {
            future.get();
        } catch (...) {
            if (!chunk_failure) chunk_failure = std::current_exception();
        }
    }
    if (chunk_failure) std::rethrow_exception(chunk_failure);
    if (submit_failure) std::rethrow_exception(submit_failure);
}

}  // namespace

void run_batch(Lidar& lidar, std::size_t ray_count, const RangeCaster& cast) {
    const std::size_t threads = lidar.pool ? lidar.pool->thread_count() : 1;
    const std::size_t chunk_count = std::min(std::max<std::size_t>(ray_count, 1), threads);
    if (lidar.pool && chunk_count > 1 && ray_count >= parallel_min_rays) {
        run_in_chunks(lidar, ray_count, chunk_count, cast);
    } else {
        run_range(lidar, 0, ray_count, cast);
    }
}

}  // namespace korvex
