#include "lidar/configuration.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace korvex {

// Write access to a Lidar's tables for the span of one setter call.
class ConfigurationChange {
  public:
    // `names`: the change may alter what an object's name path resolves to (the tree or the rules).
    ConfigurationChange(Lidar& lidar, bool names) : lidar_(lidar) {
        lidar_.label_cache.mark_changed(names);
    }
    ~ConfigurationChange() {
        try {
            lidar_.label_cache.update(lidar_.label_sources());
        } catch (...) {
            // The cache stays out of date; the next scan updates it or raises.
        }
    }
    ConfigurationChange(const ConfigurationChange&) = delete;
    ConfigurationChange& operator=(const ConfigurationChange&) = delete;

    LabelTables& tables() { return lidar_.tables_; }

  private:
    Lidar& lidar_;
};

namespace {

void read_class_map(std::unordered_map<int32_t, int32_t>& map,
                    const ElementReader<ClassMapPair>& next_pair) {
    map.clear();
    while (std::optional<ClassMapPair> pair = next_pair()) map[pair->first] = pair->second;
}

}  // namespace

void set_semantics(Lidar& lidar, const ElementReader<SemanticObject>& next_object) {
    ConfigurationChange change(lidar, true);
    LabelTables& tables = change.tables();
    tables.objects.clear();
    while (std::optional<SemanticObject> object = next_object()) {
        tables.objects.push_back(std::move(*object));
    }
    // Only a list read whole rebuilds the indices; a failure above leaves the earlier ones, which
    // every walk bounds-checks against the shorter objects table.
    rebuild_tree_indices(tables.objects, tables.name_index, tables.parent_index);
}

void set_prim_class_ids(Lidar& lidar, const ArrayView<int32_t>& class_ids) {
    if (lidar.tri_count <= 0) {
        throw std::runtime_error("Geometry must be constructed before setting prim_class_ids");
    }
    if (class_ids.ndim() != 1 || class_ids.shape[0] != lidar.tri_count) {
        throw std::runtime_error("prim_class_ids must be length M (tri count)");
    }
    const auto count = static_cast<std::size_t>(lidar.tri_count);
    ConfigurationChange change(lidar, false);
    std::vector<int32_t>& prim_class_ids = change.tables().prim_class_ids;
    prim_class_ids.resize(count);
    const auto* base = reinterpret_cast<const char*>(class_ids.data);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&prim_class_ids[i],
                    base + static_cast<std::ptrdiff_t>(i) * class_ids.strides[0], sizeof(int32_t));
    }
}

void set_class_rules(Lidar& lidar, const ElementReader<ClassRuleElement>& next_element) {
    ConfigurationChange change(lidar, true);
    LabelTables& tables = change.tables();
    // Whatever happens next, nothing of the earlier configuration survives.
    tables.legacy_rules.clear();
    tables.flexible_rules.clear();
    tables.default_label = -1;
    while (std::optional<ClassRuleElement> element = next_element()) {
        if (auto* default_label = std::get_if<DefaultLabel>(&*element)) {
            tables.default_label = default_label->value;
        } else if (auto* legacy = std::get_if<LegacyClassRule>(&*element)) {
            tables.legacy_rules.push_back(std::move(*legacy));
        } else {
            tables.flexible_rules.push_back(std::move(std::get<FlexibleClassRule>(*element)));
        }
    }
}

void set_face_class_map(Lidar& lidar, const ElementReader<ClassMapPair>& next_pair) {
    ConfigurationChange change(lidar, false);
    read_class_map(change.tables().face_class_map, next_pair);
}

void set_object_class_map(Lidar& lidar, const ElementReader<ClassMapPair>& next_pair) {
    ConfigurationChange change(lidar, false);
    read_class_map(change.tables().object_class_map, next_pair);
}

}  // namespace korvex
