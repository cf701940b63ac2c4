// Instances: the labelled object that owns each object's hits, worked out from the label tables.
//
// An object carries a class when its record has a class (a class id other than 0, or a class
// name), when its own name matches the pattern by which a flexible rule names the object it
// labels (FlexibleClassRule::naming_pattern), or when its parent bears the search name of a legacy
// rule: each child of that group is one thing. The instance of an object is the nearest of the
// object and its ancestors (parents as the tree resolved them, so the empty parent name is looked
// up like any other) that carries a class; -1 when none does.
//
// One pass over the objects: each object's chain is walked only up to the first object already
// answered, so the work is linear in the number of objects whatever their order, and a cycle of
// parent links without a class on it answers -1 for every object on it and behind it.
#pragma once

#include <cstdint>
#include <vector>

#include "labels/label_tables.h"

namespace korvex {

// One instance per object of tables.objects. A pattern search that fails (a name too long to
// search, a search that takes too long) throws its std::runtime_error.
std::vector<int64_t> object_instances(const LabelTables& tables);

}  // namespace korvex
