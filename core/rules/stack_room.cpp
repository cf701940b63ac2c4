#include "rules/stack_room.h"

#include <pthread.h>

#include <cstdint>
#include <system_error>

namespace korvex {

namespace {

// The lowest address of this thread's stack, looked up once per thread (for the main thread the
// lookup reads the process's memory map).
uintptr_t stack_floor() {
    thread_local const uintptr_t floor = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return uintptr_t{0};
        void* lowest = nullptr;
        std::size_t size = 0;
        const int failed = pthread_attr_getstack(&attributes, &lowest, &size);
        pthread_attr_destroy(&attributes);
        return failed != 0 ? uintptr_t{0} : reinterpret_cast<uintptr_t>(lowest);
    }();
    return floor;
}

struct OwnStackJob {
    const std::function<void()>* step;
    std::exception_ptr error;
};

void* run_job(void* argument) {
    auto* job = static_cast<OwnStackJob*>(argument);
    try {
        (*job->step)();
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

std::size_t stack_room() {
    const uintptr_t floor = stack_floor();
    const char here = 0;
    const auto position = reinterpret_cast<uintptr_t>(&here);
    return floor == 0 || position < floor ? 0 : position - floor;
}

void run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& step) {
    OwnStackJob job{&step, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, run_job, &job);
    pthread_attr_destroy(&attributes);
    if (failed != 0) throw std::system_error(failed, std::generic_category());
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace korvex
