#include "scene/lidar.h"

#include <sched.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvex {

std::size_t default_thread_count() {
    // A process pinned to k CPUs (taskset, a container's CPU set, a cluster scheduler) gets k
    // workers rather than one per CPU of the machine.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware != 0 ? hardware : 4;
}

namespace {

void validate_shapes(const MeshArrays& mesh) {
    if (!mesh.vertices.is_rows_of(3)) throw std::runtime_error("vertices must be Nx3 float32");
    if (!mesh.indices.is_rows_of(3)) throw std::runtime_error("indices must be Mx3 uint32");
    const ArrayView<int32_t>& ids = mesh.prim_obj_ids;
    if (ids.ndim() != 1 || ids.shape[0] != mesh.indices.shape[0]) {
        throw std::runtime_error("prim_obj_ids must be length M (tri count)");
    }
    if (mesh.indices.shape[0] > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("indices has " + std::to_string(mesh.indices.shape[0]) +
                                 " rows, more than the 2147483647 triangles a Lidar can hold");
    }
}

// An index at or beyond the vertex count would make the kernel read outside its vertex buffer.
void validate_vertex_indices(const MeshArrays& mesh) {
    const auto vertex_count = static_cast<uint64_t>(mesh.vertices.shape[0]);
    const auto rows = static_cast<std::size_t>(mesh.indices.shape[0]);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t corner = 0; corner < 3; ++corner) {
            const uint32_t index = mesh.indices.data[3 * row + corner];
            if (index >= vertex_count) {
                throw std::runtime_error("indices row " + std::to_string(row) +
                                         " refers to vertex " + std::to_string(index) +
                                         ", but vertices has only " + std::to_string(vertex_count) +
                                         " rows");
            }
        }
    }
}

void copy_object_ids(const ArrayView<int32_t>& ids, std::vector<int32_t>& out) {
    const auto count = static_cast<std::size_t>(ids.shape[0]);
    out.resize(count);
    const auto* base = reinterpret_cast<const char*>(ids.data);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&out[i], base + static_cast<std::ptrdiff_t>(i) * ids.strides[0],
                    sizeof(int32_t));
    }
}

// Fills a kernel-allocated geometry buffer; nothing is copied unless the kernel returned one.
void fill_buffer(kernel::DeviceErrors& errors, RTCGeometry geometry, RTCBufferType type,
                 RTCFormat format, const void* rows, std::size_t count, const char* what) {
    void* buffer = rtcSetNewGeometryBuffer(geometry, type, 0, format, 12, count);
    errors.throw_if_failed(what);
    if (count == 0) return;
    if (buffer == nullptr) {
        throw std::runtime_error(std::string("Embree failed ") + what + " (no buffer returned)");
    }
    std::memcpy(buffer, rows, count * 12);
}

}  // namespace

Lidar::Lidar(const MeshArrays& mesh, std::size_t thread_count) {
    validate_shapes(mesh);
    copy_object_ids(mesh.prim_obj_ids, prim_obj_ids);
    tri_count = static_cast<int32_t>(prim_obj_ids.size());
    validate_vertex_indices(mesh);
    device = kernel::new_device();
    build_scene(mesh);
    pool = std::make_unique<WorkerPool>(thread_count);
    result_buffer = std::make_shared<ResultBuffer>();
    reset_stats(stats);
}

void Lidar::build_scene(const MeshArrays& mesh) {
    kernel::DeviceErrors& errors = *device.errors;
    scene.reset(rtcNewScene(device.get()));
    errors.throw_if_failed("creating the scene");
    if (!scene) throw std::runtime_error("Embree failed creating the scene (no scene returned)");
    // The default mode lets rays through edges and corners that triangles share (rows of holes in
    // a tiled ground under a sensor above a grid line, rays escaping closed meshes); the robust
    // mode closes them for a few percent of speed.
    rtcSetSceneFlags(scene.get(), RTC_SCENE_FLAG_ROBUST);

    kernel::GeometryHandle geometry(rtcNewGeometry(device.get(), RTC_GEOMETRY_TYPE_TRIANGLE));
    errors.throw_if_failed("creating the triangle geometry");
    if (!geometry) {
        throw std::runtime_error("Embree failed creating the triangle geometry (none returned)");
    }
    fill_buffer(errors, geometry.get(), RTC_BUFFER_TYPE_VERTEX, RTC_FORMAT_FLOAT3,
                mesh.vertices.data, static_cast<std::size_t>(mesh.vertices.shape[0]),
                "creating the vertex buffer");
    fill_buffer(errors, geometry.get(), RTC_BUFFER_TYPE_INDEX, RTC_FORMAT_UINT3, mesh.indices.data,
                static_cast<std::size_t>(mesh.indices.shape[0]), "creating the index buffer");
    rtcSetGeometryUserData(geometry.get(), prim_obj_ids.data());
    rtcCommitGeometry(geometry.get());
    rtcAttachGeometry(scene.get(), geometry.get());
    // From here the scene holds the only reference to the geometry.
    geometry.reset();
    errors.throw_if_failed("attaching the triangle geometry");
    kernel::commit_scene(scene.get());
    errors.throw_if_failed("committing the scene");
}

Lidar::~Lidar() {
    // The kernel's handles go first, scene before device; the members then go in reverse order of
    // declaration, the tables and the label cache before the pool (which joins its idle workers).
    // No scan can be running here.
    scene.reset();
    device.reset();
}

}  // namespace korvex
