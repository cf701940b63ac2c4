#include "semantics/label_cache.h"

#include "scene/lidar.h"

namespace korvex {

namespace {

// An entry is 0 while unknown; otherwise bit 40 is set, bits 32-39 hold the outcome and the low
// 32 bits the label.
constexpr uint64_t known_bit = uint64_t{1} << 40;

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
    face_rules_ = ClassRuleLookup(lidar.flexible_rules, RuleScope::face);
    object_rules_ = ClassRuleLookup(lidar.flexible_rules, RuleScope::object);
    object_count_ = lidar.objects.size();
    objects_ = std::make_unique<std::atomic<uint64_t>[]>(object_count_);
    for (std::size_t i = 0; i < object_count_; ++i) objects_[i].store(0, std::memory_order_relaxed);
    generation_ = lidar.config_generation;
    built_ = true;
}

Resolution LabelCache::resolve_object_cached(const Lidar& lidar, int32_t object_id) const {
    std::atomic<uint64_t>& entry = objects_[static_cast<std::size_t>(object_id)];
    const uint64_t known = entry.load(std::memory_order_relaxed);
    if (known != 0) return unpack(known);
    const int32_t object_class = lidar.objects[static_cast<std::size_t>(object_id)].class_id;
    const int32_t rule = object_class > 0 ? object_rules_.find(object_class) : -1;
    const Resolution resolution = resolve_object(lidar, object_id, rule);
    entry.store(pack(resolution), std::memory_order_relaxed);
    return resolution;
}

int32_t LabelCache::resolve(const Lidar& lidar, int32_t object_id, int32_t prim_id,
                            LocalCounts& counts) const {
    Resolution resolution{-1, Outcome::unclassified};
    const std::vector<int32_t>& prim_classes = lidar.prim_class_ids;
    const int32_t face_class =
        prim_id >= 0 && static_cast<std::size_t>(prim_id) < prim_classes.size()
            ? prim_classes[static_cast<std::size_t>(prim_id)]
            : 0;
    if (face_class > 0) {
        resolution =
            resolve_face_class(face_class, face_rules_.find(face_class), lidar.face_class_map);
    } else if (object_id >= 0 && static_cast<std::size_t>(object_id) < object_count_ &&
               static_cast<std::size_t>(object_id) < lidar.objects.size()) {
        resolution = resolve_object_cached(lidar, object_id);
    }
    count_outcome(resolution.outcome, counts);
    return resolution.label;
}

}  // namespace korvex
