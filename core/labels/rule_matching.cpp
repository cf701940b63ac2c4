#include "labels/rule_matching.h"

namespace korvex {

std::vector<std::string> name_chain(const TreeView& tree, int32_t position) {
    std::vector<std::string> chain;
    any_object_on_chain(tree, position, [&](const SemanticObject& object) {
        chain.push_back(object.name);
        return false;
    });
    return chain;
}

bool pattern_found_in(const Pattern& pattern, const SemanticObject& object) {
    try {
        return pattern_found_in(pattern, object.name);
    } catch (const SearchTooSlow&) {
        throw search_too_slow_error(pattern, object);
    }
}

std::runtime_error search_too_slow_error(const Pattern& pattern, const SemanticObject& object) {
    return search_too_slow_error(pattern, object.name, object.id);
}

bool parent_pattern_test(const TreeView& tree, int32_t position,
                         const std::vector<Pattern>& patterns) {
    if (patterns.empty()) return false;
    for (const Pattern& pattern : patterns) {
        bool found = any_object_on_chain(tree, position, [&](const SemanticObject& object) {
            return pattern_found_in(pattern, object);
        });
        if (!found) return false;
    }
    return true;
}

bool exclusion_test(const TreeView& tree, int32_t position, const std::vector<Pattern>& patterns) {
    for (const Pattern& pattern : patterns) {
        bool found = any_object_on_chain(tree, position, [&](const SemanticObject& object) {
            return pattern_found_in(pattern, object);
        });
        if (found) return false;
    }
    return true;
}

bool flexible_rule_matches(const FlexibleClassRule& rule, const TreeView& tree, int32_t position) {
    // Both tests run, also when the first has failed: a search that raises must raise either way.
    const bool parents_pass =
        rule.parent_patterns.empty() || parent_pattern_test(tree, position, rule.parent_patterns);
    const bool exclusions_pass =
        rule.exclusion_patterns.empty() || exclusion_test(tree, position, rule.exclusion_patterns);
    return parents_pass && exclusions_pass;
}

bool legacy_rule_matches(const LegacyClassRule& rule, const TreeView& tree, int32_t position) {
    const std::string& match_name = rule.match_name();
    if (match_name.empty()) return false;
    return any_object_on_chain(
        tree, position, [&](const SemanticObject& object) { return object.name == match_name; });
}

}  // namespace korvex
