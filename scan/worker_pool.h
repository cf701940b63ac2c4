// A fixed set of worker threads that run jobs from one first-in, first-out queue.
//
// Jobs are plain callables that know nothing of Python: a worker never takes the interpreter lock,
// which is what makes it safe for the owner to wait on futures, and to join the workers, while the
// calling thread holds that lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex {

class WorkerPool {
  public:
    using Job = std::function<void()>;
    // Starts one thread running the given loop. Replaceable so tests can make a start fail.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    static std::thread start_thread(std::function<void()> loop);

    // Starts `thread_count` workers. When a thread cannot be started, the ones already running are
    // stopped and joined before the error (std::system_error) propagates.
    explicit WorkerPool(std::size_t thread_count, const ThreadStarter& starter = start_thread);
    // Lets the queue drain, then joins every worker. Must not run on one of the pool's own threads.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t thread_count() const { return threads.size(); }

    // Queues `job`. The future becomes ready when the job has run and rethrows what it threw.
    std::future<void> submit(Job job);

  private:
    void worker_loop();
    void stop_and_join();

    std::vector<std::thread> threads;
    std::deque<Job> task_queue;
    std::mutex queue_lock;
    std::condition_variable queue_signal;
    bool stop_requested = false;
};

}  // namespace korvex
