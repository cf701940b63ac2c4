// What the label cascade gives a hit depends on its triangle's class or, without one, only on its
// object and the configuration. The scan therefore resolves through this cache: the rule lookups
// by class id are built once per configuration, and each object's resolution is worked out on the
// first hit of that object and kept until the configuration changes. Results, counters and errors
// are those of resolve_label: a resolution that throws (a pattern search that fails) is not kept,
// so every scan that hits that object raises again.
//
// Entries are single atomic words: workers that resolve the same object at once compute the same
// value and either store wins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "semantics/label_resolution.h"
#include "semantics/scan_stats.h"

namespace korvex {

class Lidar;

class LabelCache {
  public:
    // Brings the cache up to date with the Lidar's configuration generation. Runs on the scan's
    // calling thread before any ray is cast.
    void prepare(const Lidar& lidar);

    // resolve_label through the cache; safe from every worker at once.
    int32_t resolve(const Lidar& lidar, int32_t object_id, int32_t prim_id,
                    LocalCounts& counts) const;

  private:
    Resolution resolve_object_cached(const Lidar& lidar, int32_t object_id) const;

    uint64_t generation_ = 0;
    bool built_ = false;
    ClassRuleLookup face_rules_;
    ClassRuleLookup object_rules_;
    std::size_t object_count_ = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> objects_;
};

}  // namespace korvex
