// The rule tests on an object's name chain, for resolving many objects at once: the pattern tests
// of the flexible rules and the name test of the legacy rules.
//
// Each pattern is searched at most once in each distinct object name, however many chains the
// name is on (siblings share their ancestors, and names such as "Roof" recur). And each test is
// answered at most once per position: "is it found on the chain starting here" holds for every
// position that a walk passes before the answer, so a walk stops at the first position already
// answered and copies its answer. A deep chain or a long cycle is thus walked once per test, not
// once per object on it (a cycle of 160,000 objects took most of a minute).
//
// A test walks the chain and asks the patterns in the order, and with the stops, of the tests in
// labels/rule_matching.h, so it gives their results and raises the error of the same search. A
// search that returns is remembered, and so is one that runs out of its steps: asked again, it
// raises the same error at once, naming the object asked about (a name of 16,000 bytes shared by a
// thousand objects took half a second for each). Other failures are searched again, and fail again,
// when asked again. A chain whose walk failed remembers at which position; a later walk that meets
// it asks that position's search again, and raises what it raises.
//
// Several workers may test at once: each remembered outcome is one atomic bit pair, and workers
// that answer the same question at once find the same answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "labels/label_tables.h"

namespace korvex {

// Entries of two bits, 0 until set; an entry is set once, or several times to the same value.
class TwoBitTable {
  public:
    TwoBitTable() = default;
    explicit TwoBitTable(std::size_t entries);

    bool empty() const { return !cells_; }
    uint8_t get(std::size_t entry) const {
        const uint8_t cell = cells_[entry / 4].load(std::memory_order_acquire);
        return static_cast<uint8_t>((cell >> shift(entry)) & 3u);
    }
    void set(std::size_t entry, uint8_t value) {
        cells_[entry / 4].fetch_or(static_cast<uint8_t>(value << shift(entry)),
                                   std::memory_order_release);
    }

  private:
    static unsigned shift(std::size_t entry) { return 2 * static_cast<unsigned>(entry % 4); }

    std::unique_ptr<std::atomic<uint8_t>[]> cells_;
};

class NameSearches {
  public:
    // Numbers the patterns of the tables' flexible rules, the distinct match names of their legacy
    // rules and the distinct names of their objects, and finds the positions that lie on a cycle
    // of parent links.
    explicit NameSearches(const LabelTables& tables);

    // flexible_rule_matches (labels/rule_matching.h) of rule `rule` for the object at `position`,
    // which is within the objects table.
    bool rule_matches(std::size_t rule, int32_t position);
    // legacy_rule_matches of legacy rule `rule` for the object at `position`, likewise.
    bool legacy_rule_matches(std::size_t rule, int32_t position);

  private:
    template <class Found>
    bool found_on_chain(std::size_t test, int32_t position, const Found& found_at);
    template <class Found>
    bool walk_without_answers(int32_t position, const Found& found_at) const;
    void remember(std::size_t test, int32_t position, std::size_t stop, bool stop_included,
                  uint8_t answer, std::size_t raised_at);
    std::size_t where_raised(std::size_t entry);
    bool found_in_name(std::size_t pattern, std::size_t object);

    const LabelTables& tables_;
    std::vector<std::size_t> first_pattern_;  // per rule: its parent patterns, then its exclusions
    std::vector<const Pattern*> patterns_;
    // Per legacy rule: its match name's place in match_names_, or none for an empty match name.
    std::vector<std::size_t> legacy_test_;
    std::vector<const std::string*> match_names_;
    std::vector<uint32_t> name_of_object_;
    std::size_t name_count_ = 0;
    std::vector<uint8_t> on_cycle_;
    // Two bits per pattern and distinct name, an InName. Empty when the table would be too large,
    // and then every test searches.
    TwoBitTable in_name_;
    // Two bits per test (the patterns, then the match names) and position, an OnChain. Empty when
    // the table would be too large, and then every test walks its whole chain.
    TwoBitTable on_chain_;
    // For a test and position answered raised: the position whose search failed.
    std::mutex raised_lock_;
    std::unordered_map<std::size_t, std::size_t> raised_at_;
};

}  // namespace korvex
