#include "scan/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace korvex {
namespace {

using std::chrono::milliseconds;

// Starts real worker threads and counts them; the start with index fail_at (0-based) throws
// the platform's error for an exhausted thread supply instead.
struct ThreadCensus {
    int fail_at = -1;
    std::atomic<int> start_calls{0};
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> ended{0};

    WorkerPool::ThreadStarter starter() {
        return [this](std::function<void()> loop) {
            if (start_calls++ == fail_at) {
                throw std::system_error(EAGAIN, std::generic_category(), "starting a worker");
            }
            ++started;
            return std::thread([this, loop = std::move(loop)] {
                ++running;
                loop();
                --running;
                ++ended;
            });
        };
    }
};

TEST(WorkerPoolTest, OneThreadRunsJobsOneAtATimeInSubmissionOrder) {
    WorkerPool pool(1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::vector<std::future<void>> futures;
    // Holds the worker so that every later job is queued before the first of them runs.
    futures.push_back(pool.submit([opened] { opened.wait(); }));

    constexpr int job_count = 20;
    std::vector<int> order;  // written by the one worker, read after its futures
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    for (int i = 0; i < job_count; ++i) {
        futures.push_back(pool.submit([&, i] {
            const int now = ++running;
            int seen = most_running.load();
            while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
            }
            order.push_back(i);
            std::this_thread::yield();
            --running;
        }));
    }
    gate.set_value();
    for (std::future<void>& future : futures) future.get();

    std::vector<int> expected(job_count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(most_running.load(), 1);
}

struct JobFailure : std::runtime_error {
    explicit JobFailure(int job) : std::runtime_error("job failed"), job(job) {}
    int job;
};

TEST(WorkerPoolTest, ThrowingJobRethrowsThroughItsFutureAndTheWorkerGoesOn) {
    WorkerPool pool(1);
    std::thread::id worker_before;
    std::thread::id worker_after;
    pool.submit([&] { worker_before = std::this_thread::get_id(); }).get();

    std::future<void> failing = pool.submit([] { throw JobFailure(7); });
    std::future<void> failing_with_int = pool.submit([] { throw 42; });
    std::atomic<bool> queued_behind_ran{false};
    std::future<void> queued_behind = pool.submit([&] { queued_behind_ran = true; });

    try {
        failing.get();
        ADD_FAILURE() << "the job's exception did not reach its future";
    } catch (const JobFailure& failure) {
        EXPECT_EQ(failure.job, 7);
        EXPECT_STREQ(failure.what(), "job failed");
    }
    try {
        failing_with_int.get();
        ADD_FAILURE() << "a thrown int did not reach its future";
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
    queued_behind.get();
    EXPECT_TRUE(queued_behind_ran);

    pool.submit([&] { worker_after = std::this_thread::get_id(); }).get();
    EXPECT_EQ(worker_after, worker_before);
}

TEST(WorkerPoolTest, JobsQueuedWhenDestructionBeginsAllRunBeforeItReturns) {
    constexpr int worker_count = 2;
    constexpr int queued_count = 50;
    auto pool = std::make_unique<WorkerPool>(worker_count);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::vector<std::future<void>> futures;
    // Every worker blocks until destruction has begun, so the jobs after these wait in the queue.
    for (int i = 0; i < worker_count; ++i) {
        futures.push_back(pool->submit([opened] { opened.wait(); }));
    }
    std::atomic<int> ran{0};
    for (int i = 0; i < queued_count; ++i) futures.push_back(pool->submit([&ran] { ++ran; }));

    std::atomic<bool> destroying{false};
    std::thread opener([&] {
        while (!destroying) std::this_thread::yield();
        // Gives the destructor time to request the stop; the assertions hold without it too.
        std::this_thread::sleep_for(milliseconds(20));
        gate.set_value();
    });
    destroying = true;
    pool.reset();
    const int ran_when_destroyed = ran.load();
    opener.join();

    EXPECT_EQ(ran_when_destroyed, queued_count);
    for (std::future<void>& future : futures) {
        EXPECT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
    }
}

TEST(WorkerPoolTest, DestroyingAnIdlePoolEndsEveryWorker) {
    ThreadCensus census;
    auto pool = std::make_unique<WorkerPool>(5, census.starter());
    EXPECT_EQ(pool->thread_count(), 5u);
    pool.reset();
    EXPECT_EQ(census.started.load(), 5);
    EXPECT_EQ(census.ended.load(), 5);
    EXPECT_EQ(census.running.load(), 0);
}

TEST(WorkerPoolTest, WaitingOnFuturesInOrderReturnsOnlyOnceEachJobHasRun) {
    constexpr int job_count = 4;
    WorkerPool pool(job_count);
    // Job i finishes only after job i + 1, so the jobs finish in reverse submission order.
    std::vector<std::promise<void>> finished(job_count);
    std::vector<std::future<void>> finished_signals;
    for (std::promise<void>& promise : finished) finished_signals.push_back(promise.get_future());
    std::vector<std::atomic<bool>> done(job_count);
    std::mutex finish_lock;
    std::vector<int> finish_order;

    std::vector<std::future<void>> futures;
    for (int i = 0; i < job_count; ++i) {
        futures.push_back(pool.submit([&, i] {
            if (i + 1 < job_count) finished_signals[i + 1].wait();
            done[i] = true;
            {
                std::lock_guard<std::mutex> lock(finish_lock);
                finish_order.push_back(i);
            }
            finished[i].set_value();
        }));
    }
    for (int i = 0; i < job_count; ++i) {
        futures[i].get();
        EXPECT_TRUE(done[i]) << "future " << i << " returned before its job ran";
    }
    std::lock_guard<std::mutex> lock(finish_lock);
    EXPECT_EQ(finish_order, (std::vector<int>{3, 2, 1, 0}));
}

class WorkerPoolStartFailureTest : public ::testing::TestWithParam<int> {};

TEST_P(WorkerPoolStartFailureTest, PropagatesAndJoinsTheThreadsAlreadyStarted) {
    const int fail_at = GetParam();
    ThreadCensus census;
    census.fail_at = fail_at;
    try {
        WorkerPool pool(4, census.starter());
        ADD_FAILURE() << "construction succeeded although start " << fail_at << " failed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
    }
    // The failed constructor joined its threads, so their counts are final here.
    EXPECT_EQ(census.start_calls.load(), fail_at + 1);
    EXPECT_EQ(census.started.load(), fail_at);
    EXPECT_EQ(census.ended.load(), fail_at);
    EXPECT_EQ(census.running.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(FailingStart, WorkerPoolStartFailureTest, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "start_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace korvex
