// The tree of named scene objects: the records in the order the caller gave them, the position of
// each name, and the position of each object's parent.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvex {

// Names are byte strings (UTF-8 for Python text), compared exactly.
struct SemanticObject {
    int32_t id = 0;
    std::string name;
    std::string parent;
    std::string class_name;
    int32_t class_id = 0;  // 0 or below: no class
};

// Rebuilds name_index (the last of equal names wins) and parent_index (-1 for a parent name no
// object bears) from objects. The empty parent name is looked up like any other name.
void rebuild_tree_indices(const std::vector<SemanticObject>& objects,
                          std::unordered_map<std::string, int32_t>& name_index,
                          std::vector<int32_t>& parent_index);

// (class id, class name) of every object whose class id is not 0, in list order. Repeated ids are
// all listed; the caller's dict keeps each id at its first place with the last name.
std::vector<std::pair<int32_t, const std::string*>> object_class_entries(
    const std::vector<SemanticObject>& objects);

}  // namespace korvex
