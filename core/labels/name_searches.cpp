#include "labels/name_searches.h"

#include <new>
#include <string_view>

#include "labels/rule_matching.h"

namespace korvex {

namespace {

// Entries of a table above which it is not kept (a quarter of this in bytes).
constexpr std::size_t max_remembered = std::size_t{1} << 30;

constexpr std::size_t none = static_cast<std::size_t>(-1);

// What is known of one pattern in one name.
enum InName : uint8_t { not_searched = 0, not_found = 1, found = 2, too_slow = 3 };

// What is known of one test on the chain starting at one position. A walk that fails remembers
// raised with the failing position; two workers that answered differently (a failure that does not
// come back, such as a thread that could not be started) leave raised without one.
enum OnChain : uint8_t { unanswered = 0, nowhere = 1, somewhere = 2, raised = 3 };

// The parent of the object at `position` when it is an object; -1 when the chain ends there.
int64_t parent_of(const LabelTables& tables, std::size_t position) {
    if (position >= tables.parent_index.size()) return -1;
    const int32_t parent = tables.parent_index[position];
    if (parent < 0 || static_cast<std::size_t>(parent) >= tables.objects.size()) return -1;
    return parent;
}

// 1 for each position whose chain comes back to it, else 0; each chain is walked once.
std::vector<uint8_t> positions_on_cycles(const LabelTables& tables) {
    enum : uint8_t { unseen, on_walk, seen };
    const std::size_t count = tables.objects.size();
    std::vector<uint8_t> state(count, unseen);
    std::vector<uint8_t> on_cycle(count, 0);
    for (std::size_t start = 0; start < count; ++start) {
        int64_t i = static_cast<int64_t>(start);
        while (i >= 0 && state[static_cast<std::size_t>(i)] == unseen) {
            state[static_cast<std::size_t>(i)] = on_walk;
            i = parent_of(tables, static_cast<std::size_t>(i));
        }
        if (i >= 0 && state[static_cast<std::size_t>(i)] == on_walk) {
            // This walk closed a cycle: i is on it, and so is everything up to i again.
            int64_t j = i;
            do {
                on_cycle[static_cast<std::size_t>(j)] = 1;
                j = parent_of(tables, static_cast<std::size_t>(j));
            } while (j != i);
        }
        for (int64_t j = static_cast<int64_t>(start);
             j >= 0 && state[static_cast<std::size_t>(j)] == on_walk;
             j = parent_of(tables, static_cast<std::size_t>(j))) {
            state[static_cast<std::size_t>(j)] = seen;
        }
    }
    return on_cycle;
}

// The positions of a chain in order, each once: the walk of any_object_on_chain, ended when it
// comes back to the first position of a cycle instead of after as many steps as there are objects
// (the same positions, since a cycle only repeats them).
class ChainWalk {
  public:
    ChainWalk(const LabelTables& tables, const std::vector<uint8_t>& on_cycle, int32_t position)
        : tables_(tables), on_cycle_(on_cycle) {
        if (position >= 0 && static_cast<std::size_t>(position) < tables.objects.size()) {
            enter(static_cast<std::size_t>(position));
        }
    }

    bool done() const { return at_ == none; }
    std::size_t at() const { return at_; }
    void next() {
        const int64_t parent = parent_of(tables_, at_);
        at_ = none;
        if (parent >= 0) enter(static_cast<std::size_t>(parent));
    }

  private:
    void enter(std::size_t position) {
        if (on_cycle_[position] != 0) {
            if (position == cycle_entry_) return;
            if (cycle_entry_ == none) cycle_entry_ = position;
        }
        at_ = position;
    }

    const LabelTables& tables_;
    const std::vector<uint8_t>& on_cycle_;
    std::size_t at_ = none;
    std::size_t cycle_entry_ = none;
};

}  // namespace

TwoBitTable::TwoBitTable(std::size_t entries) {
    const std::size_t bytes = (entries + 3) / 4;
    cells_ = std::make_unique<std::atomic<uint8_t>[]>(bytes);
    for (std::size_t i = 0; i < bytes; ++i) cells_[i].store(0, std::memory_order_relaxed);
}

NameSearches::NameSearches(const LabelTables& tables) : tables_(tables) {
    for (const FlexibleClassRule& rule : tables.flexible_rules) {
        first_pattern_.push_back(patterns_.size());
        for (const Pattern& pattern : rule.parent_patterns) patterns_.push_back(&pattern);
        for (const Pattern& pattern : rule.exclusion_patterns) patterns_.push_back(&pattern);
    }
    std::unordered_map<std::string_view, std::size_t> match_names;
    for (const LegacyClassRule& rule : tables.legacy_rules) {
        const std::string& match_name = rule.match_name();
        if (match_name.empty()) {
            legacy_test_.push_back(none);
            continue;
        }
        const auto [found, added] = match_names.emplace(match_name, match_names_.size());
        if (added) match_names_.push_back(&match_name);
        legacy_test_.push_back(found->second);
    }
    std::unordered_map<std::string_view, uint32_t> names;
    name_of_object_.reserve(tables.objects.size());
    for (const SemanticObject& object : tables.objects) {
        const auto [found, added] = names.emplace(object.name, static_cast<uint32_t>(names.size()));
        name_of_object_.push_back(found->second);
    }
    name_count_ = names.size();
    on_cycle_ = positions_on_cycles(tables);
    const std::size_t in_name_entries = patterns_.size() * name_count_;
    if (in_name_entries != 0 && in_name_entries <= max_remembered) {
        in_name_ = TwoBitTable(in_name_entries);
    }
    const std::size_t on_chain_entries =
        (patterns_.size() + match_names_.size()) * tables.objects.size();
    if (on_chain_entries != 0 && on_chain_entries <= max_remembered) {
        on_chain_ = TwoBitTable(on_chain_entries);
    }
}

bool NameSearches::rule_matches(std::size_t rule, int32_t position) {
    const FlexibleClassRule& flexible = tables_.flexible_rules[rule];
    const std::size_t first_parent = first_pattern_[rule];
    const std::size_t first_exclusion = first_parent + flexible.parent_patterns.size();
    const auto search = [this](std::size_t pattern) {
        return [this, pattern](std::size_t object) { return found_in_name(pattern, object); };
    };
    // Both tests run, also when the first has failed: a search that raises must raise either way.
    bool parents_pass = true;
    for (std::size_t p = first_parent; p < first_exclusion; ++p) {
        if (!found_on_chain(p, position, search(p))) {
            parents_pass = false;
            break;
        }
    }
    bool exclusions_pass = true;
    for (std::size_t p = first_exclusion; p < first_exclusion + flexible.exclusion_patterns.size();
         ++p) {
        if (found_on_chain(p, position, search(p))) {
            exclusions_pass = false;
            break;
        }
    }
    return parents_pass && exclusions_pass;
}

bool NameSearches::legacy_rule_matches(std::size_t rule, int32_t position) {
    const std::size_t match_name = legacy_test_[rule];
    // An empty match name never matches, not even an empty name.
    if (match_name == none) return false;
    const std::string& wanted = *match_names_[match_name];
    return found_on_chain(patterns_.size() + match_name, position, [&](std::size_t object) {
        return tables_.objects[object].name == wanted;
    });
}

// The first position of the chain where found_at is true or throws decides, as in the walk of
// labels/rule_matching.h; the positions walked before it share its answer, and so does the whole
// walk when nothing decides. Failures other than running out of memory are remembered as raised,
// with the position that failed: a later walk that meets them asks found_at there again and raises
// what it raises (the error names that position's object).
template <class Found>
bool NameSearches::found_on_chain(std::size_t test, int32_t position, const Found& found_at) {
    if (on_chain_.empty()) return walk_without_answers(position, found_at);
    const std::size_t base = test * tables_.objects.size();
    for (ChainWalk walk(tables_, on_cycle_, position); !walk.done(); walk.next()) {
        const std::size_t at = walk.at();
        const uint8_t answer = on_chain_.get(base + at);
        if (answer == nowhere || answer == somewhere) {
            remember(test, position, at, false, answer, none);
            return answer == somewhere;
        }
        if (answer == raised) {
            const std::size_t failed = where_raised(base + at);
            if (failed != none) {
                try {
                    found_at(failed);
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (...) {
                    remember(test, position, at, false, raised, failed);
                    throw;
                }
            }
            // A failure that did not come back answers nothing: walk as if nothing were known.
            return walk_without_answers(position, found_at);
        }
        bool found_here;
        try {
            found_here = found_at(at);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            remember(test, position, at, true, raised, at);
            throw;
        }
        if (found_here) {
            remember(test, position, at, true, somewhere, none);
            return true;
        }
    }
    remember(test, position, none, false, nowhere, none);
    return false;
}

template <class Found>
bool NameSearches::walk_without_answers(int32_t position, const Found& found_at) const {
    for (ChainWalk walk(tables_, on_cycle_, position); !walk.done(); walk.next()) {
        if (found_at(walk.at())) return true;
    }
    return false;
}

// Gives `answer` to the positions of the chain of `position` up to `stop` (none: the whole walk).
void NameSearches::remember(std::size_t test, int32_t position, std::size_t stop,
                            bool stop_included, uint8_t answer, std::size_t raised_at) {
    const std::size_t base = test * tables_.objects.size();
    const auto for_each_position = [&](auto&& give) {
        for (ChainWalk walk(tables_, on_cycle_, position); !walk.done(); walk.next()) {
            const std::size_t at = walk.at();
            if (at == stop && !stop_included) return;
            give(at);
            if (at == stop) return;
        }
    };
    if (answer == raised) {
        // Where first, so that a worker who reads raised finds it. Remembering is only a saving:
        // without the room for it, the failure being raised is what the caller gets.
        try {
            const std::lock_guard<std::mutex> lock(raised_lock_);
            for_each_position([&](std::size_t at) { raised_at_.emplace(base + at, raised_at); });
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    for_each_position([&](std::size_t at) { on_chain_.set(base + at, answer); });
}

std::size_t NameSearches::where_raised(std::size_t entry) {
    const std::lock_guard<std::mutex> lock(raised_lock_);
    const auto found = raised_at_.find(entry);
    return found == raised_at_.end() ? none : found->second;
}

bool NameSearches::found_in_name(std::size_t pattern, std::size_t object) {
    const Pattern& searched = *patterns_[pattern];
    const SemanticObject& named = tables_.objects[object];
    if (in_name_.empty()) return pattern_found_in(searched, named);
    const std::size_t entry = pattern * name_count_ + name_of_object_[object];
    const uint8_t known = in_name_.get(entry);
    if (known == too_slow) throw search_too_slow_error(searched, named);
    if (known != not_searched) return known == found;
    InName outcome;
    try {
        outcome = pattern_found_in(searched, named.name) ? found : not_found;
    } catch (const SearchTooSlow&) {
        in_name_.set(entry, too_slow);
        throw search_too_slow_error(searched, named);
    }
    in_name_.set(entry, outcome);
    return outcome == found;
}

}  // namespace korvex
