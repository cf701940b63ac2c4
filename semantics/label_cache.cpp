/*
 * Resolves ray hits to labels through tables computed from the Lidar's configuration. prepare has
 * to run before resolve_hit: it resolves the triangle classes up front and leaves the object
 * entries empty. resolve_hit then takes a triangle's class resolution if it has one, else fills or
 * reads its object's entry, and counts the outcome on each hit, cached or not.
 */
#include "semantics/label_cache.h"

#include <unordered_map>

#include "scene/lidar.h"

namespace korvex {

namespace {

// An entry is 0 while unknown; otherwise bit 40 is set, bits 32-39 hold the outcome and the low
// 32 bits the label.
constexpr uint64_t known_bit = uint64_t{1} << 40;

// The label passes through uint32_t so that a negative one does not sign-extend over the outcome
// bits. Label -1 with outcome unclassified (8) packs to 0x108FFFFFFFF.
uint64_t pack(const Resolution& resolution) {
    return known_bit | (static_cast<uint64_t>(resolution.outcome) << 32) |
           static_cast<uint32_t>(resolution.label);
}

Resolution unpack(uint64_t entry) {
    return {static_cast<int32_t>(static_cast<uint32_t>(entry)),
            static_cast<Outcome>((entry >> 32) & 0xFF)};
}

}  // namespace

void LabelCache::prepare(const Lidar& lidar) {
    if (built_ && generation_ == lidar.config_generation) return;
    // Stays false until the rebuild is complete, so if a step below throws, the next prepare
    // starts over even at an unchanged generation.
    built_ = false;
    object_rules_ = ClassRuleLookup(lidar.flexible_rules, RuleScope::object);
    build_triangles(lidar);
    object_count_ = lidar.objects.size();
    objects_ = std::make_unique<std::atomic<uint64_t>[]>(object_count_);
    for (std::size_t i = 0; i < object_count_; ++i) objects_[i].store(0, std::memory_order_relaxed);
    generation_ = lidar.config_generation;
    built_ = true;
}

void LabelCache::build_triangles(const Lidar& lidar) {
    const ClassRuleLookup face_rules(lidar.flexible_rules, RuleScope::face);
    std::unordered_map<int32_t, int32_t> slot_of_class;
    face_resolutions_.clear();
    triangles_.resize(lidar.prim_obj_ids.size());
    for (std::size_t i = 0; i < triangles_.size(); ++i) {
        // Triangles beyond the end of prim_class_ids, as when none were set, count as class 0 and
        // go through their object.
        const int32_t face_class = i < lidar.prim_class_ids.size() ? lidar.prim_class_ids[i] : 0;
        int32_t slot = -1;
        if (face_class > 0) {
            // Triangles of one class share a slot: classes 7, 7, 9 get slots 0, 0, 1, and each
            // class is resolved once.
            auto [found, added] =
                slot_of_class.emplace(face_class, static_cast<int32_t>(face_resolutions_.size()));
            if (added) {
                face_resolutions_.push_back(resolve_face_class(
                    face_class, face_rules.find(face_class), lidar.face_class_map));
            }
            slot = found->second;
        }
        triangles_[i] = Triangle{lidar.prim_obj_ids[i], slot};
    }
}

Resolution LabelCache::resolve_object_cached(const Lidar& lidar, int32_t object_id) const {
    std::atomic<uint64_t>& entry = objects_[static_cast<std::size_t>(object_id)];
    // Relaxed order is enough because the whole resolution sits in this one word; no other memory
    // is published with it.
    const uint64_t known = entry.load(std::memory_order_relaxed);
    if (known != 0) return unpack(known);
    const int32_t object_class = lidar.objects[static_cast<std::size_t>(object_id)].class_id;
    const int32_t rule = object_class > 0 ? object_rules_.find(object_class) : -1;
    const Resolution resolution = resolve_object(lidar, object_id, rule);
    entry.store(pack(resolution), std::memory_order_relaxed);
    return resolution;
}

LabelCache::Hit LabelCache::resolve_hit(const Lidar& lidar, uint32_t prim_id,
                                        LocalCounts& counts) const {
    const Triangle& triangle = triangles_[prim_id];
    // This stands for a hit with no triangle class and an object id outside the objects table.
    Resolution resolution{-1, Outcome::unclassified};
    if (triangle.face_slot >= 0) {
        resolution = face_resolutions_[static_cast<std::size_t>(triangle.face_slot)];
    } else if (triangle.object_id >= 0 &&
               static_cast<std::size_t>(triangle.object_id) < object_count_) {
        resolution = resolve_object_cached(lidar, triangle.object_id);
    }
    count_outcome(resolution.outcome, counts);
    return {triangle.object_id, resolution.label};
}

}  // namespace korvex
