// The pattern tests of the flexible rules on an object's name chain, for resolving many objects at
// once: each pattern is searched at most once in each distinct object name, however many chains
// the name is on (siblings share their ancestors, and names such as "Roof" recur).
//
// A test walks the chain and asks the patterns in the order, and with the stops, of the tests in
// rules/rule_matching.h, so it gives their results and raises the error of the same search. A
// search that returns is remembered, and so is one that runs out of its steps: asked again, it
// raises the same error at once, naming the object asked about (a name of 16,000 bytes shared by a
// thousand objects took half a second for each). Other failures are searched again, and fail again,
// when asked again. Several workers may test at once: each remembered outcome is one atomic bit
// pair, and workers that search the same name at once find the same outcome.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <vector>

#include "semantics/label_tables.h"

namespace korvex {

class NameSearches {
  public:
    // Numbers the patterns of the tables' flexible rules and the distinct names of their objects.
    explicit NameSearches(const LabelTables& tables);

    // flexible_rule_matches (rules/rule_matching.h) of rule `rule` for the object at `position`,
    // which is within the objects table.
    bool rule_matches(std::size_t rule, int32_t position);

  private:
    bool found_on_chain(std::size_t pattern, int32_t position);
    bool found_in_name(std::size_t pattern, std::size_t object);

    const LabelTables& tables_;
    std::vector<std::size_t> first_pattern_;  // per rule: its parent patterns, then its exclusions
    std::vector<const Pattern*> patterns_;
    std::vector<uint32_t> name_of_object_;
    std::size_t name_count_ = 0;
    // Two bits per pattern and distinct name, an InName. Empty when the table would be too large,
    // and then every test searches.
    std::unique_ptr<std::atomic<uint8_t>[]> known_;
};

}  // namespace korvex
