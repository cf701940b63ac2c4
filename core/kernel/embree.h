// The one place that includes the kernel's header.
//
// The code is written against the Embree 4 API. On Embree 3.13 (Debian 12) three things differ:
// the include path; the single-ray query, which takes an intersect context instead of an
// intersect-arguments record; and ray streams, which only Embree 3 has. All are adapted here;
// nothing else in the project knows the version.
//
// Kernel handles are owned by the RAII wrappers below. A device carries an error callback,
// installed right after it is created, that records the kernel's first error message so
// construction can turn it into an exception.
#pragma once

#if KORVEX_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

#include <memory>
#include <mutex>
#include <string>

namespace korvex::kernel {

#if KORVEX_EMBREE_MAJOR >= 4
using IntersectArguments = RTCIntersectArguments;

inline void init_intersect_arguments(IntersectArguments& args) { rtcInitIntersectArguments(&args); }

inline void intersect1(RTCScene scene, RTCRayHit& rayhit, IntersectArguments& args) {
    rtcIntersect1(scene, &rayhit, &args);
}

// Embree 4 has no ray streams: the rays are cast one by one, and those a stream leaves out (tnear
// above tfar) are left out here too.
inline void intersect_stream(RTCScene scene, RTCRayHit* rayhits, unsigned count,
                             IntersectArguments& args) {
    for (unsigned k = 0; k < count; ++k) {
        if (rayhits[k].ray.tnear <= rayhits[k].ray.tfar) rtcIntersect1(scene, &rayhits[k], &args);
    }
}
#else
// Embree 3 keeps the query's defaults in an intersect context; its defaults (incoherent, no
// filter) are those of Embree 4's intersect arguments.
struct IntersectArguments {
    RTCIntersectContext context;
};

inline void init_intersect_arguments(IntersectArguments& args) {
    rtcInitIntersectContext(&args.context);
}

inline void intersect1(RTCScene scene, RTCRayHit& rayhit, IntersectArguments& args) {
    rtcIntersect1(scene, &args.context, &rayhit);
}

// Casts `count` rays in one call of the kernel's incoherent ray stream, which leaves out the rays
// whose tnear is above their tfar. On every scene and frame measured, rays aimed at the edges and
// corners that triangles share among them, it gave each ray bit for bit the hit of the
// single-ray query, for less per ray when the rays travel together. The coherent stream does
// not: inside a sphere, its hit distances differ in their last bits.
inline void intersect_stream(RTCScene scene, RTCRayHit* rayhits, unsigned count,
                             IntersectArguments& args) {
    rtcIntersect1M(scene, &args.context, rayhits, count, sizeof(RTCRayHit));
}
#endif

// Commits the scene, building it on the kernel's task threads. With the kernel's TBB linked here,
// those threads are kept while any device made by new_device lives, since starting and ending
// them costs more than the build of a small scene, and they are ended when the last such device
// is released and before every fork (unless someone else in the process is using TBB at that
// moment). Threads left idle would be inherited, half-existing, by a forked child: TBB's exit
// handlers detach them there, and once the child has started threads of its own (whose stacks
// reuse theirs) that crashes the child as it exits.
void commit_scene(RTCScene scene);

// Releases a device made by new_device; the last one ends the kernel's build threads.
void release_device(RTCDevice device);

// Errors the kernel reports through the device's error callback. The callback may run on any
// thread that calls into the kernel, hence the mutex; only the first message is kept, since later
// ones are usually consequences of it.
class DeviceErrors {
  public:
    void record(RTCError code, const char* message);
    // Throws std::runtime_error naming `what` and the kernel's message when an error was recorded.
    void throw_if_failed(const char* what);

  private:
    std::mutex mutex_;
    bool failed_ = false;
    std::string message_;
};

struct DeviceDeleter {
    void operator()(RTCDeviceTy* device) const { release_device(device); }
};
struct SceneDeleter {
    void operator()(RTCSceneTy* scene) const { rtcReleaseScene(scene); }
};
struct GeometryDeleter {
    void operator()(RTCGeometryTy* geometry) const { rtcReleaseGeometry(geometry); }
};

using DeviceHandle = std::unique_ptr<RTCDeviceTy, DeviceDeleter>;
using SceneHandle = std::unique_ptr<RTCSceneTy, SceneDeleter>;
using GeometryHandle = std::unique_ptr<RTCGeometryTy, GeometryDeleter>;

// A device with its error callback installed. The errors object must outlive the device, so both
// live together and the device is released first.
struct Device {
    std::unique_ptr<DeviceErrors> errors;
    DeviceHandle handle;

    RTCDevice get() const { return handle.get(); }
    explicit operator bool() const { return static_cast<bool>(handle); }
    void reset() { handle.reset(); }
};

// Creates a device with the kernel's default configuration; throws "Failed to create Embree device"
// when the kernel returns none.
Device new_device();

}  // namespace korvex::kernel
