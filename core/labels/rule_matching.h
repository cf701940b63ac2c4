// Matching class rules against an object and its ancestors.
//
// The name chain of an object is its own name, then its parent's, and so on. Parent links may form
// a cycle; every walk therefore takes at most as many steps as there are objects. That changes no
// result: by then every object of the chain has been visited, and a cycle only repeats names.
//
// Everything here only reads the tree and the rules, and is called from every worker of a scan at
// once. Walks allocate nothing; name_chain itself exists for callers that want the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "labels/semantic_tree.h"
#include "rules/class_rules.h"
#include "rules/pattern_search.h"

namespace korvex {

struct TreeView {
    const std::vector<SemanticObject>& objects;
    const std::vector<int32_t>& parent_index;
};

// Calls visit(object) along the chain of `position` until it returns true; returns whether it
// did. A position outside objects has an empty chain; a parent entry outside objects ends it.
template <class Visit>
bool any_object_on_chain(const TreeView& tree, int32_t position, Visit&& visit) {
    const std::size_t object_count = tree.objects.size();
    int64_t i = position;
    for (std::size_t steps = 0; steps < object_count; ++steps) {
        if (i < 0 || static_cast<std::size_t>(i) >= object_count) return false;
        if (visit(tree.objects[static_cast<std::size_t>(i)])) return true;
        if (static_cast<std::size_t>(i) >= tree.parent_index.size()) return false;
        i = tree.parent_index[static_cast<std::size_t>(i)];
    }
    return false;
}

std::vector<std::string> name_chain(const TreeView& tree, int32_t position);

// pattern_found_in (rules/pattern_search.h) in the object's name, with a std::runtime_error
// naming the pattern and the object for a search that takes too long.
bool pattern_found_in(const Pattern& pattern, const SemanticObject& object);
// That error, for callers that remember which searches take too long.
std::runtime_error search_too_slow_error(const Pattern& pattern, const SemanticObject& object);

// True when every pattern is found in some name of the chain; false for no patterns.
bool parent_pattern_test(const TreeView& tree, int32_t position,
                         const std::vector<Pattern>& patterns);
// True when no pattern is found in any name of the chain; true for no patterns.
bool exclusion_test(const TreeView& tree, int32_t position, const std::vector<Pattern>& patterns);

bool flexible_rule_matches(const FlexibleClassRule& rule, const TreeView& tree, int32_t position);
bool legacy_rule_matches(const LegacyClassRule& rule, const TreeView& tree, int32_t position);

}  // namespace korvex
