/*
 * Keeps scan statistics in shared atomics: reset_stats zeroes them, add_counts merges a
 * LocalCounts into them and read_stats copies them out. Counting locally first means the shared
 * values are touched once per merge, not once per hit.
 */
#include "semantics/scan_stats.h"

namespace korvex {

const std::array<const char*, counter_count> counter_names = {
    "total_hits",   "face_src",        "face_via_rule",   "face_via_map",  "face_direct",
    "object_src",   "object_via_rule", "object_via_map",  "object_direct", "regex_match",
    "legacy_match", "unclassified",    "default_applied",
};

void reset_stats(ScanStats& stats) {
    for (auto& counter : stats.counters) counter.store(0);
    for (auto& bin : stats.label_hist) bin.store(0);
}

namespace {

// Skipping zero avoids needless atomic writes. Atomic signed addition wraps without undefined
// behaviour: 2147483647 plus 1 becomes -2147483648.
void add_wrapping(std::atomic<int32_t>& shared, uint32_t amount) {
    // Two's-complement wrap-around: adding the unsigned amount reinterpreted as int32 is the same
    // as adding 1 that many times.
    if (amount != 0) shared.fetch_add(static_cast<int32_t>(amount));
}

}  // namespace

void add_counts(ScanStats& stats, const LocalCounts& counts) {
    for (std::size_t i = 0; i < counter_count; ++i)
        add_wrapping(stats.counters[i], counts.counters[i]);
    for (std::size_t i = 0; i < label_bin_count; ++i) {
        add_wrapping(stats.label_hist[i], counts.label_hist[i]);
    }
}

// Each value is loaded on its own, so a snapshot taken during add_counts can hold some of its
// additions and miss others.
StatsSnapshot read_stats(const ScanStats& stats) {
    StatsSnapshot snapshot;
    for (std::size_t i = 0; i < counter_count; ++i) snapshot.counters[i] = stats.counters[i].load();
    for (std::size_t i = 0; i < label_bin_count; ++i)
        snapshot.label_hist[i] = stats.label_hist[i].load();
    return snapshot;
}

}  // namespace korvex
