#include "rules/rule_matching.h"

#include <stdexcept>

namespace korvex {

std::vector<std::string> name_chain(const TreeView& tree, int32_t position) {
    std::vector<std::string> chain;
    any_name_on_chain(tree, position, [&](const std::string& name) {
        chain.push_back(name);
        return false;
    });
    return chain;
}

bool pattern_found_in(const std::regex& pattern, const std::string& name) {
    if (name.size() > max_searched_name_length) {
        throw std::runtime_error("object name of " + std::to_string(name.size()) +
                                 " bytes is longer than the " +
                                 std::to_string(max_searched_name_length) +
                                 " bytes that class rule patterns are searched in");
    }
    return std::regex_search(name.begin(), name.end(), pattern);
}

bool parent_pattern_test(const TreeView& tree, int32_t position,
                         const std::vector<std::regex>& patterns) {
    if (patterns.empty()) return false;
    for (const std::regex& pattern : patterns) {
        bool found = any_name_on_chain(tree, position, [&](const std::string& name) {
            return pattern_found_in(pattern, name);
        });
        if (!found) return false;
    }
    return true;
}

bool exclusion_test(const TreeView& tree, int32_t position,
                    const std::vector<std::regex>& patterns) {
    for (const std::regex& pattern : patterns) {
        bool found = any_name_on_chain(tree, position, [&](const std::string& name) {
            return pattern_found_in(pattern, name);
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
    return any_name_on_chain(tree, position,
                             [&](const std::string& name) { return name == match_name; });
}

}  // namespace korvex
