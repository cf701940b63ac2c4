#include "rules/pattern_search.h"

#include <iterator>
#include <stdexcept>

#include "rules/stack_room.h"

namespace korvex {

namespace {

// What is left of a search's budget of steps. A step is one operation on an iterator into the
// name: reading a byte, moving, comparing or copying a position. The matcher does one or more of
// these for every state that it visits (copying a match's positions when it keeps a state for the
// next byte), so the steps count its work whatever the pattern's shape.
class SearchSteps {
  public:
    void take() {
        if (left_ == 0) throw SearchTooSlow();
        --left_;
    }

  private:
    std::size_t left_ = max_search_steps;
};

// A position in a name's bytes whose every operation takes a step. A search that runs out throws
// SearchTooSlow from inside the matcher, whose state lives on the stack and unwinds with it.
// Positions made by the matcher itself (an unset sub-match) count nothing.
class CountedBytes {
  public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountedBytes() = default;
    CountedBytes(const char* at, SearchSteps* steps) : at_(at), steps_(steps) {}
    CountedBytes(const CountedBytes& other) : at_(other.at_), steps_(other.steps_) { take(); }
    CountedBytes(CountedBytes&& other) noexcept = default;
    CountedBytes& operator=(const CountedBytes& other) {
        at_ = other.at_;
        steps_ = other.steps_;
        take();
        return *this;
    }
    CountedBytes& operator=(CountedBytes&& other) noexcept = default;
    ~CountedBytes() = default;

    reference operator*() const {
        take();
        return *at_;
    }
    CountedBytes& operator++() {
        take();
        ++at_;
        return *this;
    }
    CountedBytes operator++(int) {
        CountedBytes before = *this;
        ++at_;
        return before;
    }
    CountedBytes& operator--() {
        take();
        --at_;
        return *this;
    }
    CountedBytes operator--(int) {
        CountedBytes before = *this;
        --at_;
        return before;
    }
    bool operator==(const CountedBytes& other) const {
        take();
        return at_ == other.at_;
    }
    bool operator!=(const CountedBytes& other) const { return !(*this == other); }

  private:
    void take() const {
        if (steps_ != nullptr) steps_->take();
    }

    const char* at_ = nullptr;
    SearchSteps* steps_ = nullptr;
};

// The matcher recurses at most once per state of the automaton, some 60 bytes each (more in
// sanitizer builds): this is room for the largest automaton several times over.
constexpr std::size_t search_stack_needed = (std::size_t{64} << 10) + 256 * max_pattern_states;

std::string quoted_head(const std::string& text) {
    constexpr std::size_t shown = 40;
    if (text.size() <= shown) return "'" + text + "'";
    return "'" + text.substr(0, shown) + "...' (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

bool pattern_found_in(const Pattern& pattern, const std::string& name) {
    if (name.size() > max_searched_name_length) {
        throw std::runtime_error("object name of " + std::to_string(name.size()) +
                                 " bytes is longer than the " +
                                 std::to_string(max_searched_name_length) +
                                 " bytes that class rule patterns are searched in");
    }
    SearchSteps steps;
    const CountedBytes begin(name.data(), &steps);
    const CountedBytes end(name.data() + name.size(), &steps);
    bool found = false;
    run_with_stack_room(search_stack_needed, 4 * search_stack_needed,
                        [&] { found = std::regex_search(begin, end, pattern.regex); });
    return found;
}

std::runtime_error search_too_slow_error(const Pattern& pattern, const std::string& name,
                                         int32_t object_id) {
    return std::runtime_error("searching class rule pattern " + quoted_head(pattern.text) +
                              " in the name " + quoted_head(name) + " of object " +
                              std::to_string(object_id) + " takes more than the " +
                              std::to_string(max_search_steps) + " steps that a search may take");
}

}  // namespace korvex
