// Class rules: flexible rules (a label for a class id, or for objects whose name chain passes
// regular-expression tests) and legacy rules (a label for objects that bear, or descend from an
// object that bears, one exact name).
//
// Records are built whole and then appended; they are never changed afterwards, so the workers of a
// scan can match the same compiled patterns at once without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex {

// Which class ids a flexible rule's class_id is compared with.
enum class RuleScope : int32_t { general = 0, face = 1, object = 2 };

// The automaton of a pattern has at most this many states (the build sets the compiler's limit).
// Compiling recurses once per term and searching once per state at worst, some 100 and 60 bytes
// of stack each: both fit in a megabyte, and run on a thread of their own when the caller's
// thread has less room (rules/stack_room.h).
#ifdef _GLIBCXX_REGEX_STATE_LIMIT
constexpr std::size_t max_pattern_states = _GLIBCXX_REGEX_STATE_LIMIT;
#else
constexpr std::size_t max_pattern_states = 100000;
#endif

// A pattern whose automaton would exceed max_pattern_states.
class PatternTooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A compiled pattern and its text, which errors of its searches quote.
struct Pattern {
    std::string text;
    std::regex regex;
};

struct FlexibleClassRule {
    int32_t label = 0;
    std::optional<int32_t> class_id;
    RuleScope scope = RuleScope::general;
    std::vector<Pattern> parent_patterns;
    std::vector<Pattern> exclusion_patterns;
    // The parent pattern by which the rule names the object it labels, a position in
    // parent_patterns: Parent's, else the first of Parents'; none when that text is empty.
    std::optional<std::size_t> naming_pattern;
};

struct LegacyClassRule {
    int32_t id = 0;
    std::string label;
    std::string search_name;

    const std::string& match_name() const { return search_name.empty() ? label : search_name; }
};

// Compiles the pattern's bytes with the ECMAScript grammar (and icase when asked) in the classic
// locale, so only ASCII letters fold. Throws std::regex_error for a text that does not compile,
// std::runtime_error for one that nests too deep, PatternTooLarge for one that needs more than
// max_pattern_states.
Pattern compile_pattern(const std::string& text, bool case_insensitive);

// Appends the compiled pattern unless the text is empty.
void add_pattern(std::vector<Pattern>& patterns, const std::string& text, bool case_insensitive);

}  // namespace korvex
