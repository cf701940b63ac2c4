/*
 * Tests flexible rules against an object and its ancestors while remembering the outcome of each
 * pattern in each distinct name. The constructor lays out all patterns in one list and numbers the
 * names, which together index a table of bit pairs. rule_matches takes a rule's slice of that
 * list, found_on_chain walks the parents, and found_in_name consults the table before searching.
 * The tables must outlive this object with their rules and objects unchanged, since it keeps a
 * reference to them and pointers to their patterns.
 */
#include "semantics/name_searches.h"

#include <string_view>
#include <unordered_map>

#include "rules/rule_matching.h"

namespace korvex {

namespace {

// Patterns times distinct names above which nothing is remembered (a quarter of this in bytes).
constexpr std::size_t max_remembered = std::size_t{1} << 30;

// What is known of one pattern in one name.
enum InName : uint8_t { not_searched = 0, not_found = 1, found = 2, too_slow = 3 };

}  // namespace

NameSearches::NameSearches(const LabelTables& tables) : tables_(tables) {
    for (const FlexibleClassRule& rule : tables.flexible_rules) {
        // Marks where this rule's patterns begin; the parent patterns must be added before the
        // exclusions, because rule_matches finds the boundary by counting the parents.
        first_pattern_.push_back(patterns_.size());
        for (const Pattern& pattern : rule.parent_patterns) patterns_.push_back(&pattern);
        for (const Pattern& pattern : rule.exclusion_patterns) patterns_.push_back(&pattern);
    }
    std::unordered_map<std::string_view, uint32_t> names;
    name_of_object_.reserve(tables.objects.size());
    for (const SemanticObject& object : tables.objects) {
        // The size is read before the insertion, so a new name gets the next free number: "Roof",
        // "Wall", "Roof" become 0, 1, 0.
        const auto [found, added] = names.emplace(object.name, static_cast<uint32_t>(names.size()));
        name_of_object_.push_back(found->second);
    }
    name_count_ = names.size();
    const std::size_t entries = patterns_.size() * name_count_;
    if (entries != 0 && entries <= max_remembered) {
        // Four entries fit in a byte, rounded up: 10 entries take 3 bytes.
        const std::size_t bytes = (entries + 3) / 4;
        known_ = std::make_unique<std::atomic<uint8_t>[]>(bytes);
        for (std::size_t i = 0; i < bytes; ++i) known_[i].store(0, std::memory_order_relaxed);
    }
}

bool NameSearches::rule_matches(std::size_t rule, int32_t position) {
    const FlexibleClassRule& flexible = tables_.flexible_rules[rule];
    const std::size_t first_parent = first_pattern_[rule];
    const std::size_t first_exclusion = first_parent + flexible.parent_patterns.size();
    // Both tests run, also when the first has failed: a search that raises must raise either way.
    bool parents_pass = true;
    // Every parent pattern must be found somewhere on the chain, and no exclusion pattern may be.
    // With both lists empty the rule matches.
    for (std::size_t p = first_parent; p < first_exclusion; ++p) {
        if (!found_on_chain(p, position)) {
            parents_pass = false;
            break;
        }
    }
    bool exclusions_pass = true;
    for (std::size_t p = first_exclusion; p < first_exclusion + flexible.exclusion_patterns.size();
         ++p) {
        if (found_on_chain(p, position)) {
            exclusions_pass = false;
            break;
        }
    }
    return parents_pass && exclusions_pass;
}

bool NameSearches::found_on_chain(std::size_t pattern, int32_t position) {
    // The walk of any_name_on_chain, by position.
    const std::vector<SemanticObject>& objects = tables_.objects;
    const std::vector<int32_t>& parent_index = tables_.parent_index;
    int64_t i = position;
    // Bounding the steps by the object count ends the walk even if the parent links form a cycle.
    // A parent index outside the table, such as -1, ends it as not found.
    for (std::size_t steps = 0; steps < objects.size(); ++steps) {
        if (i < 0 || static_cast<std::size_t>(i) >= objects.size()) return false;
        if (found_in_name(pattern, static_cast<std::size_t>(i))) return true;
        if (static_cast<std::size_t>(i) >= parent_index.size()) return false;
        i = parent_index[static_cast<std::size_t>(i)];
    }
    return false;
}

bool NameSearches::found_in_name(std::size_t pattern, std::size_t object) {
    const Pattern& searched = *patterns_[pattern];
    const SemanticObject& named = tables_.objects[object];
    if (!known_) return pattern_found_in(searched, named);
    // With 5 distinct names, pattern 2 and name 3 give entry 13: byte 3, shift 2.
    const std::size_t entry = pattern * name_count_ + name_of_object_[object];
    std::atomic<uint8_t>& cell = known_[entry / 4];
    const unsigned shift = 2 * static_cast<unsigned>(entry % 4);
    const auto known = static_cast<uint8_t>((cell.load(std::memory_order_relaxed) >> shift) & 3u);
    if (known == too_slow) throw search_too_slow_error(searched, named);
    if (known != not_searched) return known == found;
    InName outcome;
    try {
        outcome = pattern_found_in(searched, named.name) ? found : not_found;
    } catch (const SearchTooSlow&) {
        cell.fetch_or(static_cast<uint8_t>(too_slow << shift), std::memory_order_relaxed);
        throw search_too_slow_error(searched, named);
    }
    // The OR leaves the other three entries in the byte intact. It relies on racing workers
    // finding the same outcome, since not_found and found combined would read as too_slow.
    cell.fetch_or(static_cast<uint8_t>(outcome << shift), std::memory_order_relaxed);
    return outcome == found;
}

}  // namespace korvex
