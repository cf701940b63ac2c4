#include "scan/worker_pool.h"

#include <memory>
#include <utility>

namespace korvex {

std::thread WorkerPool::start_thread(std::function<void()> loop) {
    return std::thread(std::move(loop));
}

WorkerPool::WorkerPool(std::size_t thread_count, const ThreadStarter& starter) {
    threads.reserve(thread_count);
    try {
        for (std::size_t i = 0; i < thread_count; ++i) {
            threads.push_back(starter([this] { worker_loop(); }));
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws: stop what was started here.
        stop_and_join();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() {
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        stop_requested = true;
    }
    queue_signal.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

std::future<void> WorkerPool::submit(Job job) {
    // The queue entry holds the only reference to the task once submit returns, so the task is
    // freed as soon as it has run.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    std::future<void> future = task->get_future();
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        task_queue.emplace_back([task] { (*task)(); });
    }
    queue_signal.notify_one();
    return future;
}

void WorkerPool::worker_loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(queue_lock);
            queue_signal.wait(lock, [this] { return stop_requested || !task_queue.empty(); });
            // Stopping still drains the queue: a worker ends only when nothing is left to run.
            if (task_queue.empty()) return;
            job = std::move(task_queue.front());
            task_queue.pop_front();
        }
        // A packaged task stores its job's exception in the future; nothing escapes to here.
        job();
    }
}

}  // namespace korvex
