// What the label cascade gives a hit depends only on its triangle and the configuration: through
// the triangle's class when it has one, else through its object. The scan therefore resolves
// through this cache. When the configuration changes, it builds one entry per triangle (its object
// id and, for a triangle with a class, the resolution of that class) and empty entries for the
// objects; each object's resolution is worked out on the first hit of that object and kept until
// the configuration changes. One hit then costs a read of its triangle's entry and, without a
// triangle class, of its object's.
//
// Results, counters and errors are those of resolve_label: a resolution that throws (a pattern
// search that fails) is not kept, so every scan that hits that object raises again. Object entries
// are single atomic words: workers that resolve the same object at once compute the same value and
// either store wins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "semantics/label_resolution.h"
#include "semantics/scan_stats.h"

namespace korvex {

class Lidar;

class LabelCache {
  public:
    // Brings the cache up to date with the Lidar's configuration generation. Runs on the scan's
    // calling thread before any ray is cast.
    void prepare(const Lidar& lidar);

    struct Hit {
        int32_t object_id;
        int32_t label;
    };

    // The object id and label of a hit on triangle `prim_id` (below the triangle count), counted
    // as resolve_label counts them; safe from every worker at once.
    Hit resolve_hit(const Lidar& lidar, uint32_t prim_id, LocalCounts& counts) const;

  private:
    struct Triangle {
        int32_t object_id;
        int32_t face_slot;  // index into face_resolutions_, or -1 without a triangle class
    };

    void build_triangles(const Lidar& lidar);
    Resolution resolve_object_cached(const Lidar& lidar, int32_t object_id) const;

    uint64_t generation_ = 0;
    bool built_ = false;
    ClassRuleLookup object_rules_;
    std::vector<Triangle> triangles_;
    std::vector<Resolution> face_resolutions_;
    std::size_t object_count_ = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> objects_;
};

}  // namespace korvex
