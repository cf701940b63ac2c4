#include "lidar/lidar.h"

#include <sched.h>

#include <algorithm>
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

// Runs body(begin, end) on pieces that together cover [0, count) once each, on the Lidar's pool
// (serially for small meshes), in ascending order on each thread. What a piece throws is rethrown
// once all have finished; of several, the lowest piece's, so the lowest element's.
template <class Body>
void for_each_piece(Lidar& lidar, std::size_t count, const Body& body) {
    // run_batch takes its blocks of pieces from one counter, at least 64 pieces a block; below
    // parallel_min_rays pieces (64 K elements) it runs them all on the calling thread.
    constexpr std::size_t piece = 256;
    const std::size_t pieces = (count + piece - 1) / piece;
    run_batch(lidar.batches(), pieces, [&](std::size_t first, std::size_t last, LocalCounts&) {
        body(first * piece, std::min(last * piece, count));
    });
}

// An index at or beyond the vertex count would make the kernel read outside its vertex buffer.
void check_vertex_indices(const MeshArrays& mesh, std::size_t begin, std::size_t end) {
    const auto vertex_count = static_cast<uint64_t>(mesh.vertices.shape[0]);
    const uint32_t* indices = mesh.indices.data;
    // One pass for the largest index, which compilers turn into vector code; the rows are looked
    // at one by one only when it is out of range, to name the first bad one.
    uint32_t largest = 0;
    for (std::size_t k = 3 * begin; k < 3 * end; ++k) largest = std::max(largest, indices[k]);
    if (largest < vertex_count) return;
    for (std::size_t row = begin; row < end; ++row) {
        for (std::size_t corner = 0; corner < 3; ++corner) {
            const uint32_t index = indices[3 * row + corner];
            if (index >= vertex_count) {
                throw std::runtime_error("indices row " + std::to_string(row) +
                                         " refers to vertex " + std::to_string(index) +
                                         ", but vertices has only " + std::to_string(vertex_count) +
                                         " rows");
            }
        }
    }
}

void copy_object_ids(const ArrayView<int32_t>& ids, int32_t* out, std::size_t begin,
                     std::size_t end) {
    const auto* base = reinterpret_cast<const char*>(ids.data);
    const std::ptrdiff_t stride = ids.strides[0];
    if (stride == static_cast<std::ptrdiff_t>(sizeof(int32_t))) {
        std::memcpy(out + begin, ids.data + begin, (end - begin) * sizeof(int32_t));
        return;
    }
    for (std::size_t i = begin; i < end; ++i) {
        std::memcpy(out + i, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof(int32_t));
    }
}

// Fills a kernel-allocated geometry buffer of `count` rows of 12 bytes, on the pool; nothing is
// copied unless the kernel returned one.
void fill_buffer(Lidar& lidar, RTCGeometry geometry, RTCBufferType type, RTCFormat format,
                 const void* rows, std::size_t count, const char* what) {
    kernel::DeviceErrors& errors = *lidar.device.errors;
    void* buffer = rtcSetNewGeometryBuffer(geometry, type, 0, format, 12, count);
    errors.throw_if_failed(what);
    if (count == 0) return;
    if (buffer == nullptr) {
        throw std::runtime_error(std::string("Embree failed ") + what + " (no buffer returned)");
    }
    auto* to = static_cast<char*>(buffer);
    const auto* from = static_cast<const char*>(rows);
    for_each_piece(lidar, count, [to, from](std::size_t begin, std::size_t end) {
        std::memcpy(to + 12 * begin, from + 12 * begin, 12 * (end - begin));
    });
}

}  // namespace

Lidar::Lidar(const MeshArrays& mesh, std::size_t thread_count) {
    validate_shapes(mesh);
    pool = std::make_unique<WorkerPool>(thread_count);
    const auto triangles = static_cast<std::size_t>(mesh.indices.shape[0]);
    prim_obj_ids.resize(triangles);
    for_each_piece(*this, triangles, [this, &mesh](std::size_t begin, std::size_t end) {
        copy_object_ids(mesh.prim_obj_ids, prim_obj_ids.data(), begin, end);
    });
    tri_count = static_cast<int32_t>(triangles);
    for_each_piece(*this, triangles, [&mesh](std::size_t begin, std::size_t end) {
        check_vertex_indices(mesh, begin, end);
    });
    device = kernel::new_device();
    build_scene(mesh);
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
    fill_buffer(*this, geometry.get(), RTC_BUFFER_TYPE_VERTEX, RTC_FORMAT_FLOAT3,
                mesh.vertices.data, static_cast<std::size_t>(mesh.vertices.shape[0]),
                "creating the vertex buffer");
    fill_buffer(*this, geometry.get(), RTC_BUFFER_TYPE_INDEX, RTC_FORMAT_UINT3, mesh.indices.data,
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
