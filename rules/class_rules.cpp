#include "rules/class_rules.h"

#include <locale>

namespace korvex {

std::regex compile_pattern(const std::string& text, bool case_insensitive) {
    auto flags = std::regex::ECMAScript;
    if (case_insensitive) flags |= std::regex::icase;
    std::regex pattern;
    pattern.imbue(std::locale::classic());
    pattern.assign(text, flags);
    return pattern;
}

void add_pattern(std::vector<std::regex>& patterns, const std::string& text, bool case_insensitive) {
    if (!text.empty()) patterns.push_back(compile_pattern(text, case_insensitive));
}

}  // namespace korvex
