// The tables that label a scan's hits: the semantic tree, the per-triangle class ids, the two class
// maps, the class rules and the default label.
//
// A Lidar holds them read-only for everyone but the setters (lidar/configuration.h), which
// keep its label cache in step with every change.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "labels/semantic_tree.h"
#include "rules/class_rules.h"

namespace korvex {

struct LabelTables {
    // Empty, or one class id per triangle; only values > 0 are a class.
    std::vector<int32_t> prim_class_ids;
    // An object id is a position in this list: the order in which the caller gave the objects.
    std::vector<SemanticObject> objects;
    std::unordered_map<std::string, int32_t> name_index;
    // The position of each object's parent, or -1. Shorter than objects after a load that failed
    // part-way: every walk checks positions against both lengths.
    std::vector<int32_t> parent_index;
    std::vector<LegacyClassRule> legacy_rules;
    std::vector<FlexibleClassRule> flexible_rules;
    std::unordered_map<int32_t, int32_t> face_class_map;
    std::unordered_map<int32_t, int32_t> object_class_map;
    // Replaces a resolved label 0 when it is 0 or more.
    int32_t default_label = -1;
};

}  // namespace korvex
