// Searching class rule patterns in names: plain byte strings, with a bound on a name's length
// and on a search's steps.
//
// Everything here only reads the compiled patterns, and is called from every worker of a scan at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rules/class_rules.h"

namespace korvex {

// A search may try every start position and run on to the end of the name from each, so its time
// grows with the square of the name's length. Longer names are refused rather than searched for
// minutes; no real object name comes near.
constexpr std::size_t max_searched_name_length = 16384;

// The polynomial matcher's time still grows with the automaton's size times the square of the
// name's length: ((a{1,30}){1,30}){1,30}$ took 12 s on a name of 101 bytes, (a|b)*c 2.6 s on one
// of 16,000. A search may take this many steps (rules/pattern_search.cpp says what one is), 0.1
// to 0.6 s of matching here by the shape of the pattern; ordinary ones on ordinary names take a
// few thousand, an anchored pattern on a name of 16,000 bytes about a million.
constexpr std::size_t max_search_steps = 20'000'000;

// Thrown by a search that runs out of max_search_steps.
struct SearchTooSlow {};

// Search semantics: the pattern may match anywhere in the name. Throws std::runtime_error for a
// name longer than max_searched_name_length, SearchTooSlow for a search that takes too long.
bool pattern_found_in(const Pattern& pattern, const std::string& name);
// The std::runtime_error for a search that takes too long, naming the pattern, the name searched
// and the object (its id) that bears it.
std::runtime_error search_too_slow_error(const Pattern& pattern, const std::string& name,
                                         int32_t object_id);

}  // namespace korvex
