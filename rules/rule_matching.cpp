#include "rules/rule_matching.h"

#include <chrono>
#include <iterator>
#include <stdexcept>

namespace korvex {

namespace {

// The time a search may still take. Looking at the clock costs more than a step of the matcher,
// so it is looked at every few hundred reads.
class SearchDeadline {
  public:
    SearchDeadline() : deadline_(std::chrono::steady_clock::now() + max_search_time) {}

    void step() {
        if (--reads_until_check_ != 0) return;
        reads_until_check_ = reads_between_checks;
        if (std::chrono::steady_clock::now() > deadline_) throw SearchTooSlow();
    }

  private:
    static constexpr int reads_between_checks = 256;
    std::chrono::steady_clock::time_point deadline_;
    int reads_until_check_ = reads_between_checks;
};

// A name's bytes as the matcher reads them, each read a step against the search's deadline. The
// matcher reads a byte for every live state at every position that it tries, and between two
// reads visits at most every state of the automaton once; a search out of time throws
// SearchTooSlow from inside the matcher, whose state lives on the stack and unwinds with it.
class CountedBytes {
  public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountedBytes() = default;
    CountedBytes(const char* at, SearchDeadline* deadline) : at_(at), deadline_(deadline) {}

    reference operator*() const {
        deadline_->step();
        return *at_;
    }
    CountedBytes& operator++() {
        ++at_;
        return *this;
    }
    CountedBytes operator++(int) {
        CountedBytes before = *this;
        ++at_;
        return before;
    }
    CountedBytes& operator--() {
        --at_;
        return *this;
    }
    CountedBytes operator--(int) {
        CountedBytes before = *this;
        --at_;
        return before;
    }
    bool operator==(const CountedBytes& other) const { return at_ == other.at_; }
    bool operator!=(const CountedBytes& other) const { return at_ != other.at_; }

  private:
    const char* at_ = nullptr;
    SearchDeadline* deadline_ = nullptr;
};

std::string quoted_head(const std::string& text) {
    constexpr std::size_t shown = 40;
    if (text.size() <= shown) return "'" + text + "'";
    return "'" + text.substr(0, shown) + "...' (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::vector<std::string> name_chain(const TreeView& tree, int32_t position) {
    std::vector<std::string> chain;
    any_object_on_chain(tree, position, [&](const SemanticObject& object) {
        chain.push_back(object.name);
        return false;
    });
    return chain;
}

bool pattern_found_in(const Pattern& pattern, const std::string& name) {
    if (name.size() > max_searched_name_length) {
        throw std::runtime_error("object name of " + std::to_string(name.size()) +
                                 " bytes is longer than the " +
                                 std::to_string(max_searched_name_length) +
                                 " bytes that class rule patterns are searched in");
    }
    SearchDeadline deadline;
    const CountedBytes begin(name.data(), &deadline);
    const CountedBytes end(name.data() + name.size(), &deadline);
    return std::regex_search(begin, end, pattern.regex);
}

bool pattern_found_in(const Pattern& pattern, const SemanticObject& object) {
    try {
        return pattern_found_in(pattern, object.name);
    } catch (const SearchTooSlow&) {
        throw std::runtime_error("searching class rule pattern " + quoted_head(pattern.text) +
                                 " in the name " + quoted_head(object.name) + " of object " +
                                 std::to_string(object.id) + " takes longer than the " +
                                 std::to_string(max_search_time.count()) +
                                 " ms that a search may take");
    }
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
