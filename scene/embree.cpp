/*
 * Creates Embree devices, commits scenes and turns errors that Embree reports through a callback
 * into exceptions. new_device ties each device to its own DeviceErrors; on_device_error records
 * into it, and throw_if_failed raises what was recorded. commit_scene does not check for a failed
 * build itself, so its caller has to ask throw_if_failed afterwards.
 */
#include "scene/embree.h"

#include <new>
#include <stdexcept>

#if KORVEX_WITH_TBB
#include <oneapi/tbb/global_control.h>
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
    // The first error is kept and neither method here clears it, so after one failure each later
    // throw_if_failed throws with that same message.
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

Device new_device() {
    Device device;
    device.errors = std::make_unique<DeviceErrors>();
    device.handle.reset(rtcNewDevice(nullptr));
    if (!device.handle) throw std::runtime_error("Failed to create Embree device");
    // Embree keeps this raw pointer; DeviceErrors lives on the heap, so moving the Device leaves
    // the address valid.
    rtcSetDeviceErrorFunction(device.get(), on_device_error, device.errors.get());
    return device;
}

void commit_scene(RTCScene scene) {
#if KORVEX_WITH_TBB
    // finalize needs this handle to wait for TBB's worker threads to end; with nothrow it returns
    // false instead of throwing.
    tbb::task_scheduler_handle threads{tbb::attach{}};
    rtcCommitScene(scene);
    // Fails, leaving the threads, while another part of the process has TBB work of its own.
    (void)tbb::finalize(threads, std::nothrow);
#else
    rtcCommitScene(scene);
#endif
}

}  // namespace korvex::kernel
