#include "rules/class_rules.h"

#include <locale>
#include <stdexcept>
#include <string>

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

}  // namespace

std::regex compile_pattern(const std::string& text, bool case_insensitive) {
    if (group_nesting(text) > max_group_nesting) {
        throw std::runtime_error("class rule pattern nests groups " +
                                 std::to_string(group_nesting(text)) + " deep, more than the " +
                                 std::to_string(max_group_nesting) + " allowed");
    }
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
    pattern.assign(text, flags);
    return pattern;
}

void add_pattern(std::vector<std::regex>& patterns, const std::string& text,
                 bool case_insensitive) {
    if (!text.empty()) patterns.push_back(compile_pattern(text, case_insensitive));
}

}  // namespace korvex
