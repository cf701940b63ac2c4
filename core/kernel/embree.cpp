#include "kernel/embree.h"

#include <new>
#include <stdexcept>

#if KORVEX_WITH_TBB
#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <cstddef>
#endif

namespace korvex::kernel {

namespace {

const char* error_name(RTCError code) {
    switch (code) {
        case RTC_ERROR_NONE:
            return "no error";
        case RTC_ERROR_UNKNOWN:
            return "unknown error";
        case RTC_ERROR_INVALID_ARGUMENT:
            return "invalid argument";
        case RTC_ERROR_INVALID_OPERATION:
            return "invalid operation";
        case RTC_ERROR_OUT_OF_MEMORY:
            return "out of memory";
        case RTC_ERROR_UNSUPPORTED_CPU:
            return "unsupported CPU";
        case RTC_ERROR_CANCELLED:
            return "cancelled";
        default:
            return "error";
    }
}

void on_device_error(void* user, RTCError code, const char* message) {
    static_cast<DeviceErrors*>(user)->record(code, message);
}

}  // namespace

void DeviceErrors::record(RTCError code, const char* message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    failed_ = true;
    message_ = error_name(code);
    if (message != nullptr && *message != '\0') {
        message_ += ": ";
        message_ += message;
    }
}

void DeviceErrors::throw_if_failed(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) return;
    throw std::runtime_error(std::string("Embree failed ") + what + " (" + message_ + ")");
}

#if KORVEX_WITH_TBB
namespace {

// The kernel's build threads, shared by every device of the process.
struct BuildThreads {
    std::mutex lock;
    std::size_t devices = 0;
    // Attached by the first build, so that its threads can be waited for; empty once they end.
    tbb::task_scheduler_handle handle;

    // Waits for the threads to end. TBB declines, leaving them, while another part of the
    // process has TBB work of its own; either way the handle is empty afterwards.
    void end_locked() {
        if (handle) (void)tbb::finalize(handle, std::nothrow);
    }
};

void lock_and_end_before_fork();
void unlock_after_fork();

// Never destroyed: a fork or the release of a device during the process's exit may still use it.
BuildThreads& build_threads() {
    static BuildThreads* const threads = [] {
        auto* created = new BuildThreads;
        // The parent and the child both get the lock back from the thread that forked.
        (void)pthread_atfork(lock_and_end_before_fork, unlock_after_fork, unlock_after_fork);
        return created;
    }();
    return *threads;
}

void lock_and_end_before_fork() {
    BuildThreads& threads = build_threads();
    threads.lock.lock();
    threads.end_locked();
}

void unlock_after_fork() { build_threads().lock.unlock(); }

}  // namespace
#endif

Device new_device() {
    Device device;
    device.errors = std::make_unique<DeviceErrors>();
    RTCDevice created = rtcNewDevice(nullptr);
    if (created == nullptr) throw std::runtime_error("Failed to create Embree device");
#if KORVEX_WITH_TBB
    {
        BuildThreads& threads = build_threads();
        std::lock_guard<std::mutex> guard(threads.lock);
        ++threads.devices;
    }
#endif
    // From here the handle's release counts the device out again.
    device.handle.reset(created);
    rtcSetDeviceErrorFunction(device.get(), on_device_error, device.errors.get());
    return device;
}

void release_device(RTCDevice device) {
    rtcReleaseDevice(device);
#if KORVEX_WITH_TBB
    BuildThreads& threads = build_threads();
    std::lock_guard<std::mutex> guard(threads.lock);
    if (--threads.devices == 0) threads.end_locked();
#endif
}

void commit_scene(RTCScene scene) {
#if KORVEX_WITH_TBB
    {
        BuildThreads& threads = build_threads();
        std::lock_guard<std::mutex> guard(threads.lock);
        if (!threads.handle) threads.handle = tbb::task_scheduler_handle{tbb::attach{}};
    }
#endif
    rtcCommitScene(scene);
}

}  // namespace korvex::kernel
