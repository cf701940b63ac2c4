#include "runtime/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

// Work that waits (up to a few seconds) until `expected` threads are inside it at once, and
// records which threads ran it.
class Meeting {
  public:
    explicit Meeting(std::size_t expected) : expected_(expected) {}

    void attend() {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            attendees_.insert(std::this_thread::get_id());
        }
        ++inside_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside_.load() < expected_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        met_ = met_ || inside_.load() >= expected_;
    }

    bool met() const { return met_; }
    std::set<std::thread::id> attendees() const {
        const std::lock_guard<std::mutex> lock(lock_);
        return attendees_;
    }

  private:
    std::size_t expected_;
    std::atomic<std::size_t> inside_{0};
    std::atomic<bool> met_{false};
    mutable std::mutex lock_;
    std::set<std::thread::id> attendees_;
};

TEST(WorkerPoolTest, EveryThreadTakesPartInABatchAtOnceTheCallerIncluded) {
    constexpr std::size_t thread_count = 4;
    WorkerPool pool(thread_count);
    EXPECT_EQ(pool.thread_count(), thread_count);
    EXPECT_EQ(pool.worker_count(), thread_count - 1);
    // Back to back, then after pauses long enough for the workers to have gone to sleep.
    for (const milliseconds pause : {milliseconds(0), milliseconds(0), milliseconds(20)}) {
        std::this_thread::sleep_for(pause);
        Meeting meeting(thread_count);
        pool.run_shared([&] { meeting.attend(); });
        EXPECT_TRUE(meeting.met()) << "after a pause of " << pause.count() << " ms";
        const std::set<std::thread::id> attendees = meeting.attendees();
        EXPECT_EQ(attendees.size(), thread_count);
        EXPECT_EQ(attendees.count(std::this_thread::get_id()), 1u);
    }
}

TEST(WorkerPoolTest, ReturnsOnlyOnceEveryWorkerThatJoinedHasReturned) {
    constexpr std::size_t thread_count = 6;
    WorkerPool pool(thread_count);
    for (int batch = 0; batch < 50; ++batch) {
        std::atomic<int> began{0};
        std::atomic<int> finished{0};
        const std::thread::id caller = std::this_thread::get_id();
        pool.run_shared([&] {
            ++began;
            // Workers finish well after the caller has returned from its own call.
            if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(milliseconds(2));
            ++finished;
        });
        EXPECT_EQ(finished.load(), began.load()) << "batch " << batch;
        EXPECT_GE(began.load(), 1);
    }
}

TEST(WorkerPoolTest, ManyShortBatchesLoseNoWork) {
    // Blocks taken from a shared counter, as the batch driver takes them, in batches so short
    // that workers arrive while the caller is already closing the batch.
    constexpr std::size_t thread_count = 8;
    constexpr std::size_t blocks = 64;
    WorkerPool pool(thread_count);
    for (int batch = 0; batch < 2000; ++batch) {
        std::atomic<std::size_t> next{0};
        std::vector<std::atomic<int>> taken(blocks);
        pool.run_shared([&] {
            for (std::size_t k; (k = next.fetch_add(1)) < blocks;) ++taken[k];
        });
        for (std::size_t k = 0; k < blocks; ++k) {
            ASSERT_EQ(taken[k].load(), 1) << "block " << k << " of batch " << batch;
        }
    }
}

struct WorkFailure : std::runtime_error {
    WorkFailure() : std::runtime_error("work failed") {}
};

TEST(WorkerPoolTest, WhatTheCallersWorkThrowsIsRethrownOnceTheWorkersAreDone) {
    WorkerPool pool(3);
    std::atomic<int> began{0};
    std::atomic<int> finished{0};
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_THROW(pool.run_shared([&] {
        ++began;
        if (std::this_thread::get_id() == caller) throw WorkFailure();
        std::this_thread::sleep_for(milliseconds(5));
        ++finished;
    }),
                 WorkFailure);
    EXPECT_EQ(finished.load(), began.load() - 1);
    // The pool works on afterwards.
    Meeting meeting(3);
    pool.run_shared([&] { meeting.attend(); });
    EXPECT_TRUE(meeting.met());
}

TEST(WorkerPoolTest, CallerWaitingForSlowWorkersLooksAroundMeanwhile) {
    WorkerPool pool(2);
    std::atomic<int> looks{0};
    const std::thread::id caller = std::this_thread::get_id();
    Meeting meeting(2);
    pool.run_shared(
        [&] {
            meeting.attend();
            if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(milliseconds(50));
        },
        [&] { ++looks; });
    EXPECT_GT(looks.load(), 0);
}

TEST(WorkerPoolTest, BatchBegunFromInsideABatchRunsOnTheCallerAlone) {
    WorkerPool pool(4);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> outer_calls{0};
    std::vector<std::thread::id> inner_ran_on;
    pool.run_shared(
        [&] {
            ++outer_calls;
            if (std::this_thread::get_id() != caller) return;
            pool.run_shared([&] { inner_ran_on.push_back(std::this_thread::get_id()); });
        },
        [&] { pool.run_shared([&] { inner_ran_on.push_back(std::this_thread::get_id()); }); });
    for (const std::thread::id ran_on : inner_ran_on) EXPECT_EQ(ran_on, caller);
    EXPECT_GE(inner_ran_on.size(), 1u);
    Meeting meeting(4);
    pool.run_shared([&] { meeting.attend(); });
    EXPECT_TRUE(meeting.met());
}

class WorkerPoolAloneTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WorkerPoolAloneTest, PoolOfOneThreadRunsTheWorkOnTheCallerAlone) {
    ThreadCensus census;
    WorkerPool pool(GetParam(), census.starter());
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_EQ(census.start_calls.load(), 0);
    std::vector<std::thread::id> ran_on;
    pool.run_shared([&] { ran_on.push_back(std::this_thread::get_id()); });
    EXPECT_EQ(ran_on, std::vector<std::thread::id>{std::this_thread::get_id()});
}

INSTANTIATE_TEST_SUITE_P(ZeroAndOne, WorkerPoolAloneTest, ::testing::Values<std::size_t>(0, 1),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "threads_" + std::to_string(info.param);
                         });

struct PinCase {
    const char* name;
    std::size_t thread_count;
    std::vector<int> allowed;
    std::vector<int> pinned;
};

class WorkerCpusTest : public ::testing::TestWithParam<PinCase> {};

TEST_P(WorkerCpusTest, PinsWorkersOnlyOfAPoolWithOneThreadPerAllowedCpu) {
    EXPECT_EQ(WorkerPool::worker_cpus(GetParam().thread_count, GetParam().allowed),
              GetParam().pinned);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerCpusTest,
                         ::testing::Values(PinCase{"one_per_cpu", 4, {0, 1, 2, 3}, {1, 2, 3}},
                                           PinCase{"one_per_cpu_of_a_set", 3, {2, 5, 9}, {5, 9}},
                                           PinCase{"fewer_than_cpus", 2, {0, 1, 2, 3}, {}},
                                           PinCase{"more_than_cpus", 5, {0, 1, 2, 3}, {}},
                                           PinCase{"alone", 1, {4}, {}},
                                           PinCase{"cpus_unknown", 4, {}, {}}),
                         [](const ::testing::TestParamInfo<PinCase>& info) {
                             return info.param.name;
                         });

// The CPU sets of the threads that ran one batch of a pool of `thread_count` threads, the
// caller's first.
std::vector<std::vector<int>> cpus_in_a_batch(std::size_t thread_count) {
    WorkerPool pool(thread_count);
    Meeting meeting(thread_count);
    std::mutex lock;
    std::vector<int> caller;
    std::vector<std::vector<int>> workers;
    const std::thread::id calling = std::this_thread::get_id();
    pool.run_shared([&] {
        std::vector<int> mine = calling_thread_cpus();
        {
            const std::lock_guard<std::mutex> hold(lock);
            (std::this_thread::get_id() == calling ? caller : workers.emplace_back()) = mine;
        }
        meeting.attend();
    });
    EXPECT_TRUE(meeting.met());
    workers.insert(workers.begin(), caller);
    return workers;
}

TEST(WorkerPoolTest, APoolOfOneThreadPerCpuGivesEachWorkerACpuOfItsOwnAndLeavesTheCallerBe) {
    const std::vector<int> allowed = calling_thread_cpus();
    if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs";
    const std::vector<std::vector<int>> ran = cpus_in_a_batch(allowed.size());
    ASSERT_EQ(ran.size(), allowed.size());
    EXPECT_EQ(ran[0], allowed);
    std::set<int> worker_cpus;
    for (std::size_t i = 1; i < ran.size(); ++i) {
        ASSERT_EQ(ran[i].size(), 1u);
        worker_cpus.insert(ran[i][0]);
    }
    EXPECT_EQ(worker_cpus, std::set<int>(allowed.begin() + 1, allowed.end()));
}

TEST(WorkerPoolTest, ASmallerPoolLeavesItsWorkersOnTheCreatorsCpus) {
    const std::vector<int> allowed = calling_thread_cpus();
    if (allowed.size() < 3) GTEST_SKIP() << "needs three CPUs";
    for (const std::vector<int>& cpus : cpus_in_a_batch(2)) EXPECT_EQ(cpus, allowed);
}

// A pinned worker held up inside the work (as by another process on its CPU) is moved to the CPU
// of a worker already out of it, and is pinned back to its own once it is out.
class WorkerPoolLendingTest : public ::testing::TestWithParam<std::size_t> {};

struct HeldUp {
    std::vector<int> own;    // the CPUs of a held-up worker when it came in
    std::vector<int> moved;  // and once they changed (the same if they did not)
};

// One batch in which the first `held` workers to come stay inside until their CPUs change (up
// to `patience`), the others and the caller leave at once.
std::vector<HeldUp> batch_with_held_up_workers(WorkerPool& pool, std::size_t held,
                                               milliseconds patience) {
    const std::thread::id calling = std::this_thread::get_id();
    std::atomic<std::size_t> taken{0};
    std::mutex lock;
    std::vector<HeldUp> seen;
    pool.run_shared([&] {
        if (std::this_thread::get_id() == calling) {
            // A batch that the caller has left takes no more workers: it stays until the held
            // ones and a lender for each have come.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (taken.load() < held * 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            return;
        }
        if (taken++ >= held) return;
        HeldUp mine{calling_thread_cpus(), {}};
        mine.moved = mine.own;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (mine.moved == mine.own && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            mine.moved = calling_thread_cpus();
        }
        const std::lock_guard<std::mutex> hold(lock);
        seen.push_back(mine);
    });
    return seen;
}

TEST_P(WorkerPoolLendingTest, AHeldUpWorkerGetsTheCpuOfAWorkerOutOfTheWorkAndThenItsOwnBack) {
    const std::size_t held = GetParam();
    const std::vector<int> allowed = calling_thread_cpus();
    if (allowed.size() < held * 2 + 1) GTEST_SKIP() << "needs " << held * 2 + 1 << " CPUs";
    WorkerPool pool(allowed.size());
    // A worker lends only a CPU it has had to itself: other processes on the machine may keep
    // every lender of a batch from it, so a few batches are tried.
    std::vector<HeldUp> seen;
    for (int attempt = 0; attempt < 20; ++attempt) {
        seen = batch_with_held_up_workers(pool, held, milliseconds(200));
        ASSERT_EQ(seen.size(), held);
        if (std::all_of(seen.begin(), seen.end(),
                        [](const HeldUp& one) { return one.moved != one.own; })) {
            break;
        }
    }
    std::set<int> lent;
    for (const HeldUp& one : seen) {
        ASSERT_EQ(one.own.size(), 1u);
        ASSERT_EQ(one.moved.size(), 1u);
        EXPECT_NE(one.moved, one.own) << "not moved";
        EXPECT_NE(std::find(allowed.begin() + 1, allowed.end(), one.moved[0]), allowed.end());
        lent.insert(one.moved[0]);
    }
    EXPECT_EQ(lent.size(), held) << "two held-up workers were moved to one CPU";

    // The next batch finds every worker on its own CPU again.
    const std::thread::id calling = std::this_thread::get_id();
    Meeting meeting(allowed.size());
    std::mutex lock;
    std::multiset<int> pinned;
    pool.run_shared([&] {
        const std::vector<int> mine = calling_thread_cpus();
        if (std::this_thread::get_id() != calling) {
            const std::lock_guard<std::mutex> hold(lock);
            pinned.insert(mine.size() == 1 ? mine[0] : -1);
        }
        meeting.attend();
    });
    EXPECT_TRUE(meeting.met());
    EXPECT_EQ(pinned, std::multiset<int>(allowed.begin() + 1, allowed.end()));
}

INSTANTIATE_TEST_SUITE_P(HeldUpWorkers, WorkerPoolLendingTest, ::testing::Values(1, 2));

TEST(WorkerPoolTest, ASmallerPoolMovesNoWorker) {
    // Its workers are not pinned: the scheduler may move them itself.
    const std::vector<int> allowed = calling_thread_cpus();
    if (allowed.size() < 4) GTEST_SKIP() << "needs four CPUs";
    WorkerPool pool(3);
    const std::thread::id calling = std::this_thread::get_id();
    std::vector<int> seen;
    std::atomic<int> joined{0};
    pool.run_shared([&] {
        if (std::this_thread::get_id() == calling) {
            while (joined.load() < 2) std::this_thread::yield();
            return;
        }
        if (joined++ > 0) return;
        std::this_thread::sleep_for(WorkerPool::stall_after * 4);
        seen = calling_thread_cpus();
    });
    EXPECT_EQ(seen, allowed);
}

TEST(WorkerPoolTest, DestroyingThePoolEndsEveryWorkerAwakeOrAsleep) {
    for (const milliseconds idle : {milliseconds(0), milliseconds(20)}) {
        ThreadCensus census;
        auto pool = std::make_unique<WorkerPool>(6, census.starter());
        EXPECT_EQ(pool->thread_count(), 6u);
        pool->run_shared([] {});
        std::this_thread::sleep_for(idle);
        pool.reset();
        EXPECT_EQ(census.started.load(), 5);
        EXPECT_EQ(census.ended.load(), 5);
        EXPECT_EQ(census.running.load(), 0);
    }
}

// Runs `child` in a forked process and returns its exit status (-1 if it did not exit).
int exit_status_of_fork(const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(WorkerPoolForkTest, ForkedChildStartsWorkersOfItsOwnAndEndsCleanly) {
    // The child inherits the pool but none of its threads: joining them, or waiting for them to
    // take part in a batch, crashed or hung the child.
#if defined(__SANITIZE_THREAD__)
    // Its registry keeps the parent's threads, and a child's new thread trips over their ids.
    GTEST_SKIP() << "ThreadSanitizer cannot follow threads across a fork";
#endif
    constexpr std::size_t thread_count = 4;
    for (const milliseconds idle : {milliseconds(0), milliseconds(20)}) {
        auto pool = std::make_unique<WorkerPool>(thread_count);
        pool->run_shared([] {});
        std::this_thread::sleep_for(idle);
        const int status = exit_status_of_fork([&] {
            if (pool->worker_count() != 0) return 2;
            for (int batch = 0; batch < 3; ++batch) {
                Meeting meeting(thread_count);
                pool->run_shared([&] { meeting.attend(); });
                if (!meeting.met() || meeting.attendees().size() != thread_count) return 3;
            }
            if (pool->worker_count() != thread_count - 1) return 4;
            pool.reset();
            return 0;
        });
        EXPECT_EQ(status, 0) << "after " << idle.count() << " ms idle";
        // A child that only drops the pool.
        EXPECT_EQ(exit_status_of_fork([&] {
                      pool.reset();
                      return 0;
                  }),
                  0);
        Meeting meeting(thread_count);
        pool->run_shared([&] { meeting.attend(); });
        EXPECT_TRUE(meeting.met());
    }
}

class WorkerPoolStartFailureTest : public ::testing::TestWithParam<int> {};

TEST_P(WorkerPoolStartFailureTest, PropagatesAndJoinsTheThreadsAlreadyStarted) {
    const int fail_at = GetParam();
    ThreadCensus census;
    census.fail_at = fail_at;
    try {
        WorkerPool pool(5, census.starter());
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

TEST(WorkerPoolForkTest, ChildOutOfMemoryForItsWorkersKeepsAPoolThatTriesAgain) {
    // Out of memory while the child started its own workers, the pool was left without a crew:
    // the next batch, or its destruction, dereferenced nothing.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow threads across a fork";
#endif
    bool in_child = false;
    int refusals = 0;
    const WorkerPool::ThreadStarter starter = [&](std::function<void()> body) {
        if (in_child && refusals++ == 0) throw std::bad_alloc();
        return std::thread(std::move(body));
    };
    auto pool = std::make_unique<WorkerPool>(3, starter);
    pool->run_shared([] {});
    const int status = exit_status_of_fork([&] {
        in_child = true;
        try {
            pool->run_shared([] {});
            return 2;
        } catch (const std::bad_alloc&) {
        }
        if (pool->worker_count() != 0) return 3;
        Meeting meeting(3);
        pool->run_shared([&] { meeting.attend(); });
        if (!meeting.met() || pool->worker_count() != 2) return 4;
        pool.reset();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvex
