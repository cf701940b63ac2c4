#include "rules/class_rules.h"

#include <algorithm>
#include <locale>
#include <stdexcept>
#include <string>

#include "rules/stack_room.h"

namespace korvex {

namespace {

// The pattern compiler recurses once per nested group; a few thousand levels exhaust a thread's
// stack and kill the process. No name rule needs more than a handful.
constexpr int max_group_nesting = 256;

int group_nesting(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The compiler also recurses once per term of a concatenation, some 100 bytes of stack per term
// (more in sanitizer builds), until the automaton reaches its state limit (max_pattern_states), and
// a few hundred bytes per nested group. A pattern is compiled on a thread of its own when the
// caller's thread has less room than that, with a stack that holds it several times over.
std::size_t compile_stack_needed(const std::string& text) {
    constexpr std::size_t per_term = 512, per_group = 2048, base = std::size_t{64} << 10;
    return base + per_term * std::min(text.size(), max_pattern_states) +
           per_group * static_cast<std::size_t>(group_nesting(text));
}

std::regex compile_regex(const std::string& text, bool case_insensitive) {
    auto flags = std::regex::ECMAScript;
    if (case_insensitive) flags |= std::regex::icase;
#ifdef __GLIBCXX__
    // The default matcher recurses once per character of the name, so a long name overflows the
    // stack; the polynomial matcher walks the name in a loop and finds a match exactly when the
    // default one does. It cannot do back-references, which then fail to compile.
    flags |= std::regex_constants::__polynomial;
#endif
    std::regex pattern;
    pattern.imbue(std::locale::classic());
    try {
        pattern.assign(text, flags);
    } catch (const std::regex_error& error) {
        if (error.code() != std::regex_constants::error_space) throw;
        const std::string head = text.size() <= 40 ? text : text.substr(0, 40) + "...";
        throw PatternTooLarge("pattern '" + head + "' of " + std::to_string(text.size()) +
                              " bytes needs more than the " + std::to_string(max_pattern_states) +
                              " automaton states that a pattern may have");
    }
    return pattern;
}

}  // namespace

Pattern compile_pattern(const std::string& text, bool case_insensitive) {
    if (group_nesting(text) > max_group_nesting) {
        throw std::runtime_error("class rule pattern nests groups " +
                                 std::to_string(group_nesting(text)) + " deep, more than the " +
                                 std::to_string(max_group_nesting) + " allowed");
    }
    Pattern pattern;
    pattern.text = text;
    const std::size_t needed = compile_stack_needed(text);
    run_with_stack_room(needed, 4 * needed,
                        [&] { pattern.regex = compile_regex(text, case_insensitive); });
    return pattern;
}

void add_pattern(std::vector<Pattern>& patterns, const std::string& text, bool case_insensitive) {
    if (!text.empty()) patterns.push_back(compile_pattern(text, case_insensitive));
}

}  // namespace korvex
