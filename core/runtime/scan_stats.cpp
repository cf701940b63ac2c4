#include "runtime/scan_stats.h"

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

void add_count(std::atomic<int64_t>& shared, uint64_t amount) {
    if (amount != 0) shared.fetch_add(static_cast<int64_t>(amount));
}

}  // namespace

void add_counts(ScanStats& stats, const LocalCounts& counts) {
    for (std::size_t i = 0; i < counter_count; ++i)
        add_count(stats.counters[i], counts.counters[i]);
    for (std::size_t i = 0; i < label_bin_count; ++i) {
        add_count(stats.label_hist[i], counts.label_hist[i]);
    }
}

StatsSnapshot read_stats(const ScanStats& stats) {
    StatsSnapshot snapshot;
    for (std::size_t i = 0; i < counter_count; ++i) snapshot.counters[i] = stats.counters[i].load();
    for (std::size_t i = 0; i < label_bin_count; ++i)
        snapshot.label_hist[i] = stats.label_hist[i].load();
    return snapshot;
}

void add_stats(ScanStats& into, const ScanStats& from) {
    for (std::size_t i = 0; i < counter_count; ++i) {
        add_count(into.counters[i], static_cast<uint64_t>(from.counters[i].load()));
    }
    for (std::size_t i = 0; i < label_bin_count; ++i) {
        add_count(into.label_hist[i], static_cast<uint64_t>(from.label_hist[i].load()));
    }
}

}  // namespace korvex
