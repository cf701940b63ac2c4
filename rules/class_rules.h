// Class rules: flexible rules (a label for a class id, or for objects whose name chain passes
// regular-expression tests) and legacy rules (a label for objects that bear, or descend from an
// object that bears, one exact name).
//
// Records are built whole and then appended; they are never changed afterwards, so the workers of a
// scan can match the same compiled patterns at once without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace korvex {

// Which class ids a flexible rule's class_id is compared with.
enum class RuleScope : int32_t { general = 0, face = 1, object = 2 };

struct FlexibleClassRule {
    int32_t label = 0;
    std::optional<int32_t> class_id;
    RuleScope scope = RuleScope::general;
    std::vector<std::regex> parent_patterns;
    std::vector<std::regex> exclusion_patterns;
};

struct LegacyClassRule {
    int32_t id = 0;
    std::string label;
    std::string search_name;

    const std::string& match_name() const { return search_name.empty() ? label : search_name; }
};

// Compiles the pattern's bytes with the ECMAScript grammar (and icase when asked) in the classic
// locale, so only ASCII letters fold. Throws std::regex_error for a text that does not compile.
std::regex compile_pattern(const std::string& text, bool case_insensitive);

// Appends the compiled pattern unless the text is empty.
void add_pattern(std::vector<std::regex>& patterns, const std::string& text, bool case_insensitive);

}  // namespace korvex
