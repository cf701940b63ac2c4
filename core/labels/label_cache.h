// What each triangle's hits get from the label tables, worked out when the tables change so that a
// hit costs one read of its triangle's entry.
//
// The label cascade gives a hit a result that depends only on its triangle and the tables: through
// the triangle's class when it has one, else through its object. So when a setter changes the
// tables, the cache resolves every object (the by-name resolutions, which search patterns, on the
// Lidar's pool) and every distinct triangle class once, keeps each distinct result as a slot (the
// final label, default applied, and the counters a hit on it moves), and gives every triangle an
// entry: its object id and its slot.
//
// Results, counters and errors are those of running the cascade on every hit. A resolution that
// throws (a pattern search that fails) is stored in its own slot and raised by every hit on that
// object, before the hit counts anything: every scan that hits the object fails, and no other.
// Running out of memory is not stored; it leaves the cache out of date, and the next update (at the
// latest the next scan's) builds it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "kernel/huge_page_allocator.h"
#include "labels/label_resolution.h"
#include "labels/label_tables.h"
#include "runtime/batch.h"
#include "runtime/scan_stats.h"

namespace korvex {

// What the cache is built from: the label tables, the object id of each triangle (the mesh's
// prim_obj_ids, triangle_count of them), and the runner that shares out the work of an update.
struct LabelSources {
    const LabelTables& tables;
    const int32_t* prim_obj_ids;
    std::size_t triangle_count;
    BatchRunner batches;
};

class LabelCache {
  public:
    // Marks the cache out of date after a change of the tables. `names` says whether the change
    // may alter a by-name resolution (the tree or the rules changed); otherwise those are kept.
    void mark_changed(bool names);

    // Rebuilds what is out of date from `sources`; does nothing when the cache is current. Runs
    // on the calling thread, which holds the interpreter lock, with the sources' runner; throws
    // std::bad_alloc and then stays out of date.
    void update(const LabelSources& sources);

    struct Hit {
        int32_t object_id;
        int32_t label;
    };

    // The object id and the final label of a hit on triangle `prim_id` (below the triangle
    // count), with the hit counted: its total, its source and outcome, the default label when it
    // applies, its histogram bin. Only for a current cache; safe from every worker at once.
    Hit label_hit(uint32_t prim_id, LocalCounts& counts) const {
        const Triangle triangle = triangles_[prim_id];
        const Slot& slot = slots_[triangle.slot];
        if (slot.failed) raise_stored_error(slot);
        counts.count(total_hits);
        if (slot.source != no_source) counts.count(static_cast<Counter>(slot.source));
        counts.count(static_cast<Counter>(slot.outcome));
        if (slot.default_applied) counts.count(default_applied);
        counts.count_label(slot.label);
        return {triangle.object_id, slot.label};
    }

    // Starts loading the entry that label_hit(prim_id) will read.
    void prefetch(uint32_t prim_id) const { __builtin_prefetch(&triangles_[prim_id]); }

  private:
    struct Triangle {
        int32_t object_id;
        uint32_t slot;
    };

    static constexpr uint8_t no_source = counter_count;

    // What a hit on a triangle of this slot gets and counts.
    struct Slot {
        int32_t label;    // the final label; for a failed resolution, its index in errors_
        uint8_t source;   // face_src, object_src or no_source
        uint8_t outcome;  // the outcome's counter
        bool default_applied;
        bool failed;
    };

    // The by-name resolution of one object; error is an index in errors_ when it threw, else -1.
    struct NameResolution {
        Resolution resolution{-1, Outcome::unclassified};
        int32_t error = -1;
    };

    class SlotTable;

    [[noreturn]] void raise_stored_error(const Slot& slot) const;
    void resolve_names(const LabelSources& sources);
    std::vector<uint32_t> object_slots(const LabelTables& tables, SlotTable& slots) const;
    void build_triangles(const LabelSources& sources, SlotTable& slots,
                         const std::vector<uint32_t>& objects);

    bool stale_ = true;
    bool names_stale_ = true;
    std::vector<NameResolution> names_;
    std::vector<std::exception_ptr> errors_;
    std::vector<Slot> slots_;
    // Read at a random place per hit; on large meshes (8 bytes a triangle) on huge pages.
    std::vector<Triangle, HugePageAllocator<Triangle>> triangles_;
};

}  // namespace korvex
