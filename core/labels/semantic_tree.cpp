#include "labels/semantic_tree.h"

namespace korvex {

void rebuild_tree_indices(const std::vector<SemanticObject>& objects,
                          std::unordered_map<std::string, int32_t>& name_index,
                          std::vector<int32_t>& parent_index) {
    name_index.clear();
    parent_index.assign(objects.size(), -1);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        name_index[objects[i].name] = static_cast<int32_t>(i);
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        auto found = name_index.find(objects[i].parent);
        if (found != name_index.end()) parent_index[i] = found->second;
    }
}

std::vector<std::pair<int32_t, const std::string*>> object_class_entries(
    const std::vector<SemanticObject>& objects) {
    std::vector<std::pair<int32_t, const std::string*>> entries;
    for (const SemanticObject& object : objects) {
        if (object.class_id != 0) entries.emplace_back(object.class_id, &object.class_name);
    }
    return entries;
}

}  // namespace korvex
