// The Lidar: a mesh in a kernel scene, the semantic tables that label its hits, the statistics of
// its scans and the worker pool that casts them.
//
// Fields are public and in a fixed order; the other subsystems read and write them directly. The
// tables have no lock: every method runs on a Python thread holding the interpreter lock, so
// setters never overlap a scan, and workers only read the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/class_rules.h"
#include "scan/worker_pool.h"
#include "scene/array_view.h"
#include "scene/embree.h"
#include "scene/result_buffer.h"
#include "semantics/label_cache.h"
#include "semantics/scan_stats.h"
#include "semantics/semantic_tree.h"

namespace korvex {

struct MeshArrays {
    ArrayView<float> vertices;        // N x 3
    ArrayView<uint32_t> indices;      // M x 3
    ArrayView<int32_t> prim_obj_ids;  // M
};

// The CPUs this process may run on (its affinity mask), else the hardware thread count, else 4.
std::size_t default_thread_count();

class Lidar {
  public:
    // Validates the mesh, builds and commits the scene and starts `thread_count` workers. Throws
    // std::runtime_error with the message of the first failed check; nothing survives a failure.
    explicit Lidar(const MeshArrays& mesh, std::size_t thread_count = default_thread_count());
    ~Lidar();

    Lidar(const Lidar&) = delete;
    Lidar& operator=(const Lidar&) = delete;

    kernel::Device device;
    kernel::SceneHandle scene;
    // Its storage is the scene geometry's user data: never resized or written after construction.
    std::vector<int32_t> prim_obj_ids;
    std::vector<int32_t> prim_class_ids;
    std::vector<SemanticObject> objects;
    std::unordered_map<std::string, int32_t> name_index;
    std::vector<int32_t> parent_index;
    std::vector<LegacyClassRule> legacy_rules;
    std::vector<FlexibleClassRule> flexible_rules;
    int32_t tri_count = 0;
    std::unordered_map<int32_t, int32_t> face_class_map;
    std::unordered_map<int32_t, int32_t> object_class_map;
    int32_t default_label = -1;
    std::shared_ptr<ResultBuffer> result_buffer;
    std::unique_ptr<WorkerPool> pool;
    ScanStats stats;

    // Bumped by every change of the semantic tree, the rules or the maps; the scan's label cache
    // rebuilds itself when it differs. Code that writes the tables directly calls
    // configuration_changed() first.
    uint64_t config_generation = 0;
    LabelCache label_cache;

    void configuration_changed() { ++config_generation; }

  private:
    void build_scene(const MeshArrays& mesh);
};

}  // namespace korvex
