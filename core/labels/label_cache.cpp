#include "labels/label_cache.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace korvex {

namespace {

Counter outcome_counter(Outcome outcome) {
    switch (outcome) {
        case Outcome::face_rule:
            return face_via_rule;
        case Outcome::face_map:
            return face_via_map;
        case Outcome::face_direct:
            return face_direct;
        case Outcome::object_rule:
            return object_via_rule;
        case Outcome::object_map:
            return object_via_map;
        case Outcome::object_direct:
            return object_direct;
        case Outcome::regex:
            return regex_match;
        case Outcome::legacy:
            return legacy_match;
        case Outcome::unclassified:
            break;
    }
    return unclassified;
}

// The source counter of a class path; counter_count for the name paths and unclassified.
Counter source_counter(Outcome outcome) {
    if (outcome <= Outcome::face_direct) return face_src;
    if (outcome <= Outcome::object_direct) return object_src;
    return counter_count;
}

}  // namespace

// The distinct results of an update, one slot each; a stored error has a slot of its own.
class LabelCache::SlotTable {
  public:
    SlotTable(std::vector<Slot>& slots, int32_t default_label)
        : slots_(slots), default_label_(default_label) {
        slots_.clear();
    }

    uint32_t of(const Resolution& resolution) {
        const uint64_t key = (static_cast<uint64_t>(resolution.outcome) << 32) |
                             static_cast<uint32_t>(resolution.label);
        auto [found, added] = index_.emplace(key, static_cast<uint32_t>(slots_.size()));
        if (added) slots_.push_back(slot_for(resolution));
        return found->second;
    }

    uint32_t of_error(int32_t error) {
        slots_.push_back(Slot{error, no_source, unclassified, false, true});
        return static_cast<uint32_t>(slots_.size() - 1);
    }

  private:
    Slot slot_for(const Resolution& resolution) const {
        int32_t label = resolution.label;
        if (label == 0 && default_label_ >= 0) label = default_label_;
        return Slot{label, static_cast<uint8_t>(source_counter(resolution.outcome)),
                    static_cast<uint8_t>(outcome_counter(resolution.outcome)),
                    default_label_ >= 0 && label == default_label_, false};
    }

    std::vector<Slot>& slots_;
    int32_t default_label_;
    std::unordered_map<uint64_t, uint32_t> index_;
};

void LabelCache::mark_changed(bool names) {
    stale_ = true;
    names_stale_ = names_stale_ || names;
}

void LabelCache::update(const LabelSources& sources) {
    if (!stale_) return;
    if (names_stale_ || names_.size() != sources.tables.objects.size()) {
        resolve_names(sources);
        names_stale_ = false;
    }
    SlotTable slots(slots_, sources.tables.default_label);
    const std::vector<uint32_t> objects = object_slots(sources.tables, slots);
    build_triangles(sources, slots, objects);
    stale_ = false;
}

void LabelCache::raise_stored_error(const Slot& slot) const {
    std::rethrow_exception(errors_[static_cast<std::size_t>(slot.label)]);
}

void LabelCache::resolve_names(const LabelSources& sources) {
    const LabelTables& tables = sources.tables;
    const std::size_t count = tables.objects.size();
    errors_.clear();
    names_.assign(count, NameResolution{});
    NameSearches searches(tables);
    std::mutex errors_lock;
    // Objects are independent: each range resolves its own, on the pool when there are many.
    run_batch(sources.batches, count, [&](std::size_t begin, std::size_t end, LocalCounts&) {
        for (std::size_t i = begin; i < end; ++i) {
            if (tables.objects[i].class_id > 0) continue;
            try {
                names_[i].resolution = resolve_by_name(tables, static_cast<int32_t>(i), searches);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                const std::lock_guard<std::mutex> lock(errors_lock);
                names_[i].error = static_cast<int32_t>(errors_.size());
                errors_.push_back(std::current_exception());
            }
        }
    });
}

std::vector<uint32_t> LabelCache::object_slots(const LabelTables& tables, SlotTable& slots) const {
    const ClassRuleLookup object_rules(tables.flexible_rules, RuleScope::object);
    std::vector<uint32_t> objects(tables.objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const int32_t object_class = tables.objects[i].class_id;
        if (object_class > 0) {
            objects[i] = slots.of(resolve_object_class(
                object_class, object_rules.find(object_class), tables.object_class_map));
        } else if (names_[i].error >= 0) {
            objects[i] = slots.of_error(names_[i].error);
        } else {
            objects[i] = slots.of(names_[i].resolution);
        }
    }
    return objects;
}

void LabelCache::build_triangles(const LabelSources& sources, SlotTable& slots,
                                 const std::vector<uint32_t>& objects) {
    const LabelTables& tables = sources.tables;
    const std::vector<int32_t>& classes = tables.prim_class_ids;
    const ClassRuleLookup face_rules(tables.flexible_rules, RuleScope::face);
    // Neighbouring triangles mostly share their class, so each class is looked up once per run.
    std::unordered_map<int32_t, uint32_t> face_slots;
    int32_t last_class = 0;
    for (const int32_t face_class : classes) {
        if (face_class <= 0 || face_class == last_class) continue;
        last_class = face_class;
        if (face_slots.count(face_class) != 0) continue;
        face_slots.emplace(face_class,
                           slots.of(resolve_face_class(face_class, face_rules.find(face_class),
                                                       tables.face_class_map)));
    }
    const uint32_t outside = slots.of(Resolution{-1, Outcome::unclassified});

    const int32_t* object_ids = sources.prim_obj_ids;
    triangles_.resize(sources.triangle_count);
    run_batch(
        sources.batches, sources.triangle_count,
        [&](std::size_t begin, std::size_t end, LocalCounts&) {
            int32_t run_class = 0;
            uint32_t run_slot = 0;
            for (std::size_t i = begin; i < end; ++i) {
                const int32_t object_id = object_ids[i];
                const int32_t face_class = classes.empty() ? 0 : classes[i];
                uint32_t slot;
                if (face_class > 0) {
                    if (face_class != run_class) {
                        run_class = face_class;
                        run_slot = face_slots.find(face_class)->second;
                    }
                    slot = run_slot;
                } else if (object_id >= 0 && static_cast<std::size_t>(object_id) < objects.size()) {
                    slot = objects[static_cast<std::size_t>(object_id)];
                } else {
                    slot = outside;
                }
                triangles_[i] = Triangle{object_id, slot};
            }
        });
}

}  // namespace korvex
