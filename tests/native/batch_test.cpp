// The batch driver's contract, with ray casters that only record what they were given: every ray
// once, counts per thread, which failure is raised, and stopping on an interrupt.
#include "runtime/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace korvex {
namespace {

// One flag per ray; counts one total_hits per ray it is given.
struct Visits {
    explicit Visits(std::size_t count) : rays(count) {}

    void visit(std::size_t begin, std::size_t end, LocalCounts& counts) {
        EXPECT_LT(begin, end);
        for (std::size_t i = begin; i < end; ++i) {
            ++rays[i];
            counts.count(total_hits);
        }
    }

    std::size_t visited() const {
        std::size_t total = 0;
        for (const std::atomic<int>& ray : rays) total += static_cast<std::size_t>(ray.load());
        return total;
    }

    std::vector<std::atomic<int>> rays;
};

// A pool of `thread_count` threads, as a Lidar holds one, and the statistics its batches count
// into.
struct TestRunner {
    explicit TestRunner(std::size_t thread_count) : pool(thread_count) {}

    BatchRunner batches() { return BatchRunner{&pool, stats}; }
    int32_t counted_hits() const { return read_stats(stats).counters[total_hits]; }

    WorkerPool pool;
    ScanStats stats;
};

class BatchCoverTest
    : public ::testing::TestWithParam<std::tuple<std::size_t /*threads*/, std::size_t /*rays*/>> {};

TEST_P(BatchCoverTest, EveryRayIsGivenOnceAndCounted) {
    const auto [thread_count, ray_count] = GetParam();
    TestRunner runner(thread_count);
    Visits visits(ray_count);
    std::atomic<std::size_t> calls{0};
    run_batch(runner.batches(), ray_count,
              [&](std::size_t begin, std::size_t end, LocalCounts& counts) {
                  ++calls;
                  EXPECT_EQ(begin % block_rays(ray_count, thread_count), 0u);
                  visits.visit(begin, end, counts);
              });
    for (std::size_t i = 0; i < ray_count; ++i) ASSERT_EQ(visits.rays[i].load(), 1) << "ray " << i;
    EXPECT_EQ(runner.counted_hits(), static_cast<int32_t>(ray_count));
    const std::size_t size = block_rays(ray_count, thread_count);
    EXPECT_EQ(calls.load(), (ray_count + size - 1) / size);
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndRays, BatchCoverTest,
                         ::testing::Combine(::testing::Values<std::size_t>(1, 2, 4, 16),
                                            ::testing::Values<std::size_t>(0, 1, 255, 256, 257,
                                                                           1000, 100000)),
                         [](const ::testing::TestParamInfo<BatchCoverTest::ParamType>& info) {
                             return "threads_" + std::to_string(std::get<0>(info.param)) +
                                    "_rays_" + std::to_string(std::get<1>(info.param));
                         });

class BlocksCoverTest
    : public ::testing::TestWithParam<std::tuple<std::size_t /*threads*/, std::size_t /*size*/>> {};

TEST_P(BlocksCoverTest, EveryItemIsGivenOnceInBlocksOfTheSizeAndCountedWhereAsked) {
    const auto [thread_count, block_size] = GetParam();
    TestRunner runner(thread_count);
    constexpr std::size_t item_count = 37;
    Visits visits(item_count);
    ScanStats elsewhere;
    run_in_blocks(BatchRunner{&runner.pool, elsewhere}, item_count, block_size,
                  [&, size = block_size](std::size_t begin, std::size_t end, LocalCounts& counts) {
                      EXPECT_EQ(begin % size, 0u);
                      EXPECT_LE(end - begin, size);
                      visits.visit(begin, end, counts);
                  });
    for (std::size_t i = 0; i < item_count; ++i) ASSERT_EQ(visits.rays[i].load(), 1) << i;
    EXPECT_EQ(read_stats(elsewhere).counters[total_hits], static_cast<int64_t>(item_count));
    EXPECT_EQ(runner.counted_hits(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndSizes, BlocksCoverTest,
                         ::testing::Combine(::testing::Values<std::size_t>(1, 4),
                                            ::testing::Values<std::size_t>(1, 5, 37, 100)));

TEST(BatchTest, WithoutAPoolEveryBlockRunsOnTheCallingThread) {
    ScanStats stats;
    const BatchRunner alone{nullptr, stats};
    EXPECT_EQ(alone.threads(), 1u);
    constexpr std::size_t ray_count = 100000;
    Visits visits(ray_count);
    const std::thread::id caller = std::this_thread::get_id();
    run_batch(alone, ray_count, [&](std::size_t begin, std::size_t end, LocalCounts& counts) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        visits.visit(begin, end, counts);
    });
    EXPECT_EQ(visits.visited(), ray_count);
    EXPECT_EQ(read_stats(stats).counters[total_hits], static_cast<int64_t>(ray_count));
}

TEST(BatchTest, BlocksAreSmallerThanAnEvenShareAndBounded) {
    for (const std::size_t threads : {2, 4, 16, 64}) {
        for (const std::size_t rays : {256, 4096, 262144, 4194304}) {
            const std::size_t size = block_rays(rays, threads);
            EXPECT_GE(size, 32u);
            EXPECT_LE(size, 4096u);
            if (rays >= threads * 1024) {
                EXPECT_LE(size * threads * 4, rays);
            }
        }
    }
}

struct RayFailure : std::runtime_error {
    explicit RayFailure(std::size_t ray) : std::runtime_error("ray " + std::to_string(ray)) {}
};

// Casts rays in order and throws at the first one of `failing` it meets.
RangeCaster failing_at(Visits& visits, const std::set<std::size_t>& failing) {
    return [&visits, failing](std::size_t begin, std::size_t end, LocalCounts& counts) {
        for (std::size_t i = begin; i < end; ++i) {
            if (failing.count(i) != 0) throw RayFailure(i);
            visits.visit(i, i + 1, counts);
        }
    };
}

class BatchFailureTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BatchFailureTest, FailureOfTheLowestRayIsRaisedOnceEveryBlockHasFinished) {
    const std::size_t thread_count = GetParam();
    constexpr std::size_t ray_count = 20000;
    const std::set<std::size_t> failing = {19999, 7001, 301, 302, 5000};
    for (int round = 0; round < 5; ++round) {
        TestRunner runner(thread_count);
        Visits visits(ray_count);
        try {
            run_batch(runner.batches(), ray_count, failing_at(visits, failing));
            ADD_FAILURE() << "no failure raised";
        } catch (const RayFailure& failure) {
            EXPECT_STREQ(failure.what(), "ray 301");
        }
        // A failing block stops at its failing ray; every other block is cast whole.
        const std::size_t size = block_rays(ray_count, thread_count);
        std::size_t skipped = 0;
        std::set<std::size_t> failed_blocks;
        for (const std::size_t ray : failing) {
            if (failed_blocks.insert(ray / size).second) {
                skipped += std::min((ray / size + 1) * size, ray_count) - ray;
            }
        }
        EXPECT_EQ(visits.visited(), ray_count - skipped);
        EXPECT_EQ(runner.counted_hits(), static_cast<int32_t>(ray_count - skipped));
    }
}

INSTANTIATE_TEST_SUITE_P(Shared, BatchFailureTest, ::testing::Values<std::size_t>(2, 4, 16),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "threads_" + std::to_string(info.param);
                         });

TEST(BatchFailureTest, AloneTheFirstFailureEndsTheBatchAtOnce) {
    TestRunner runner(1);
    Visits visits(1000);
    EXPECT_THROW(run_batch(runner.batches(), 1000, failing_at(visits, {600, 301})), RayFailure);
    EXPECT_EQ(visits.visited(), 301u);
    EXPECT_EQ(runner.counted_hits(), 301);
}

struct Interrupted : std::exception {};

class BatchInterruptTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BatchInterruptTest, InterruptStopsEveryThreadAndTheCountsAreThoseOfTheRaysCast) {
    const std::size_t thread_count = GetParam();
    constexpr std::size_t ray_count = 1 << 20;
    TestRunner runner(thread_count);
    Visits visits(ray_count);
    std::atomic<int> checks{0};
    const std::thread::id caller = std::this_thread::get_id();
    const auto slow = [&](std::size_t begin, std::size_t end, LocalCounts& counts) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        visits.visit(begin, end, counts);
    };
    EXPECT_THROW(run_batch(runner.batches(), ray_count, slow,
                           [&] {
                               EXPECT_EQ(std::this_thread::get_id(), caller);
                               if (++checks == 20) throw Interrupted();
                           }),
                 Interrupted);
    const std::size_t visited = visits.visited();
    EXPECT_GT(visited, 0u);
    EXPECT_LT(visited, ray_count / 2);
    for (std::size_t i = 0; i < ray_count; ++i) ASSERT_LE(visits.rays[i].load(), 1);
    EXPECT_EQ(runner.counted_hits(), static_cast<int32_t>(visited));
    // Nothing runs on after the batch has raised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(visits.visited(), visited);

    Visits again(1000);
    run_batch(runner.batches(), 1000, [&](std::size_t begin, std::size_t end, LocalCounts& counts) {
        again.visit(begin, end, counts);
    });
    EXPECT_EQ(again.visited(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(AloneAndShared, BatchInterruptTest, ::testing::Values<std::size_t>(1, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "threads_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace korvex
