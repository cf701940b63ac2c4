// The setters: the only writers of a Lidar's label tables.
//
// Each call changes the tables through one ConfigurationChange, which marks the label cache out of
// date once, when the call begins, and brings it up to date when the call ends, whether the call
// succeeded or failed part-way; a scan then finds it current. (An update that runs out of memory
// leaves it to the next scan.)
//
// The setters that take a list read it element by element through an ElementReader, which the
// caller's side (the Python binding) provides: it converts the next element of its list into a
// plain value, returns nothing after the last one, and throws when an element cannot be converted.
// Such a failure ends the call at that element: what the elements before it loaded stays, as each
// setter says below, and the failure propagates.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "kernel/array_view.h"
#include "labels/semantic_tree.h"
#include "lidar/lidar.h"
#include "rules/class_rules.h"

namespace korvex {

template <class T>
using ElementReader = std::function<std::optional<T>()>;

// Replaces the objects with the records read, then rebuilds name_index and parent_index from them.
// A read that fails leaves the records before the failing one and both indices as they were.
void set_semantics(Lidar& lidar, const ElementReader<SemanticObject>& next_object);

// Replaces prim_class_ids with one entry per triangle. Both checks come before any change:
// "Geometry must be constructed before setting prim_class_ids" for a Lidar without triangles, and
// "prim_class_ids must be length M (tri count)" for an array that is not M entries in one
// dimension.
void set_prim_class_ids(Lidar& lidar, const ArrayView<int32_t>& class_ids);

// One element of a class-rule list, as the caller classified and converted it.
struct DefaultLabel {
    int32_t value;
};
using ClassRuleElement = std::variant<DefaultLabel, LegacyClassRule, FlexibleClassRule>;

// Empties both rule lists and sets the default label to -1, then applies the elements in order: a
// default label replaces the default label, a rule is appended to its list.
void set_class_rules(Lidar& lidar, const ElementReader<ClassRuleElement>& next_element);

// Empties the map, then stores each (class id, label) pair read; a later pair for the same class id
// replaces an earlier one.
using ClassMapPair = std::pair<int32_t, int32_t>;
void set_face_class_map(Lidar& lidar, const ElementReader<ClassMapPair>& next_pair);
void set_object_class_map(Lidar& lidar, const ElementReader<ClassMapPair>& next_pair);

}  // namespace korvex
