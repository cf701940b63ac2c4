// A fixed set of worker threads that cast batches together with the thread that asks for them.
//
// run_shared hands one piece of work to every thread of the pool at once: the calling thread runs
// it, and so does every worker that is free before the caller's own run ends. The work itself
// decides how to share (the batch driver takes blocks of rays from a shared counter), so a worker
// that wakes late, or a CPU that another process keeps busy, costs a block of rays rather than its
// share of the batch.
//
// After a batch the workers spin for a short while, so that back-to-back batches find them awake,
// and then sleep on a condition variable: an idle pool uses no CPU. A batch that begins while
// workers sleep wakes all of them at once.
//
// A pool with one thread per CPU that its creator may run on (the default size) pins each worker
// to a CPU of its own, leaving the first one to the caller: woken unpinned, the scheduler first
// stacks workers on a few CPUs and spreads them only after milliseconds, which a batch of a few
// milliseconds after a pause pays for in full. A smaller pool leaves the scheduler free to move
// its workers, since other pools or processes may want the same CPUs.
//
// Pinned, a worker that another process preempts in the middle of its block cannot move, and
// the batch would wait for that process's time slice (milliseconds). So a pinned worker that has
// been out of the batch's work for stall_after, on a CPU it had to itself, while another is still
// in it moves that one to its own CPU and sleeps until it is out; the moved worker pins itself
// back once it has left the batch. Workers spinning for the next batch yield their CPU now and
// then to any other thread that wants it.
//
// A process forked from the owner's inherits the pool but not its threads (nor the state of its
// locks): the pool notices the new process id, abandons the inherited threads without touching them
// and starts workers of its own.
//
// Work is a plain callable that knows nothing of Python: a worker never takes the interpreter lock,
// which is what makes it safe for the owner to wait for the workers, and to join them, while the
// calling thread holds that lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex {

// The CPUs the calling thread may run on, ascending; empty when that cannot be told.
std::vector<int> calling_thread_cpus();

class WorkerPool {
  public:
    using Work = std::function<void()>;
    // Starts one thread running the given loop. Replaceable so tests can make a start fail.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // Starts a worker named worker_thread_name (what ps, top and debuggers show for it).
    static std::thread start_thread(std::function<void()> loop);
    static constexpr const char* worker_thread_name = "korvex-worker";

    // How long a worker keeps looking for the next batch before it goes to sleep.
    static constexpr std::chrono::microseconds spin_before_sleep{1000};
    // How long a pinned worker out of a batch waits for the others before it lends its CPU to
    // one still inside: well above the time a block of rays takes, well below a time slice.
    static constexpr std::chrono::microseconds stall_after{500};

    // A pool of `thread_count` casting threads: the caller of run_shared and thread_count - 1
    // workers (none for 0 or 1). When a worker cannot be started, the ones already running are
    // stopped and joined before the error (std::system_error) propagates.
    explicit WorkerPool(std::size_t thread_count, const ThreadStarter& starter = start_thread);
    // Joins every worker. Must not run on one of the pool's own threads, nor during run_shared.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads that take part in a batch, the calling one included.
    std::size_t thread_count() const { return thread_count_; }

    // Runs `work` on the calling thread and on every worker that joins before that call returns,
    // and returns once every one of those calls has returned. `work` must return when nothing is
    // left to do, on whichever thread. While the calling thread waits for the last workers it
    // calls `while_waiting` now and then (it must not throw). What `work` throws on the calling
    // thread is rethrown once the workers are done; on a worker it must throw nothing. One thread
    // at a time calls run_shared; a call made from inside `work` or `while_waiting` on the calling
    // thread runs its work on that thread alone. In a process forked during the batch (by code
    // that `work` or `while_waiting` ran on the calling thread), the wait for the workers, which
    // are not in that process, ends with std::runtime_error.
    void run_shared(const Work& work, const std::function<void()>& while_waiting = {});

    // The threads running now, for tests: the workers of this process.
    std::size_t worker_count() const;

    // The CPUs that the workers of a pool of `thread_count` threads are pinned to, in order of
    // the workers, for a creator that may run on `allowed` (ascending): allowed[1..] when the
    // pool has one thread per allowed CPU, none otherwise.
    static std::vector<int> worker_cpus(std::size_t thread_count, const std::vector<int>& allowed);

  private:
    struct Crew;

    std::unique_ptr<Crew> start_crew(const ThreadStarter& starter);
    void adopt_after_fork();

    std::size_t thread_count_;
    ThreadStarter starter_;
    std::unique_ptr<Crew> crew_;
};

}  // namespace korvex
