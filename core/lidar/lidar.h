// The Lidar: a mesh in a kernel scene, the semantic tables that label its hits, the statistics of
// its scans and the worker pool that casts them.
//
// The layers below know no Lidar: each takes what it needs of one as a plain struct of references
// (batches() for the batch runner, label_sources() for the label cache, scan_target() for the
// scans). Fields are public and in a fixed order, except the tables that label hits: everyone
// reads them through tables(), and only the setters of lidar/configuration.h write them, so that
// no change can miss the label cache. The tables have no lock of their own: the binding's call
// gate (bindings/call_gate.h) keeps calls on one Lidar from overlapping, so setters never overlap
// a scan, and workers only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/array_view.h"
#include "kernel/embree.h"
#include "kernel/result_buffer.h"
#include "labels/label_cache.h"
#include "labels/label_tables.h"
#include "runtime/batch.h"
#include "runtime/scan_stats.h"
#include "runtime/worker_pool.h"
#include "scan/scan_target.h"

namespace korvex {

class ConfigurationChange;

struct MeshArrays {
    ArrayView<float> vertices;        // N x 3
    ArrayView<uint32_t> indices;      // M x 3
    ArrayView<int32_t> prim_obj_ids;  // M
};

// The CPUs this process may run on (its affinity mask), else the hardware thread count, else 4.
std::size_t default_thread_count();

class Lidar {
  public:
    // Starts `thread_count` workers, validates the mesh and builds and commits the scene; the
    // passes over the mesh arrays (copies and checks) run on the workers. Throws
    // std::runtime_error with the message of the first failed check; nothing survives a failure.
    explicit Lidar(const MeshArrays& mesh, std::size_t thread_count = default_thread_count());
    ~Lidar();

    Lidar(const Lidar&) = delete;
    Lidar& operator=(const Lidar&) = delete;

    kernel::Device device;
    kernel::SceneHandle scene;
    // Its storage is the scene geometry's user data: never resized or written after construction.
    std::vector<int32_t, DefaultInitAllocator<int32_t>> prim_obj_ids;
    int32_t tri_count = 0;
    std::shared_ptr<ResultBuffer> result_buffer;
    std::unique_ptr<WorkerPool> pool;
    ScanStats stats;
    // What the tables give each triangle's hits, brought up to date by the setters.
    LabelCache label_cache;

    const LabelTables& tables() const { return tables_; }

    // The pool's threads, counting into stats.
    BatchRunner batches() { return BatchRunner{pool.get(), stats}; }
    // What the label cache is built from.
    LabelSources label_sources() {
        return LabelSources{tables_, prim_obj_ids.data(), prim_obj_ids.size(), batches()};
    }
    // What the scans read and write.
    ScanTarget scan_target() {
        return ScanTarget{scene.get(), label_cache, label_sources(), result_buffer};
    }

  private:
    friend class ConfigurationChange;

    void build_scene(const MeshArrays& mesh);

    LabelTables tables_;
};

}  // namespace korvex
