// How each label of the scans since the last reset was found, and a histogram of the labels.
//
// The shared counters are atomic because every worker of a parallel scan adds to them. A scan
// gathers its counts per chunk in a plain LocalCounts and adds them to the shared counters once,
// when the chunk ends (also when it fails), so workers never contend on the counters while casting.
// Nothing reads the shared counters during a scan: calls on one Lidar, the scan and the read-out
// among them, never overlap.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvex {

enum Counter : std::size_t {
    total_hits,
    face_src,
    face_via_rule,
    face_via_map,
    face_direct,
    object_src,
    object_via_rule,
    object_via_map,
    object_direct,
    regex_match,
    legacy_match,
    unclassified,
    default_applied,
    counter_count
};

constexpr std::size_t label_bin_count = 256;

// The read-out names of the counters, in counter order.
extern const std::array<const char*, counter_count> counter_names;

// Negative labels count in bin 0, labels above 255 in bin 255.
inline std::size_t label_bin(int32_t label) {
    if (label < 0) return 0;
    if (label >= static_cast<int32_t>(label_bin_count)) return label_bin_count - 1;
    return static_cast<std::size_t>(label);
}

// Counts of one thread's share of a scan. Counts are 64-bit, here and in the shared counters:
// 32-bit ones wrapped after 2^31 hits, some 8,400 frames of 128 x 2048 rays without a reset.
struct LocalCounts {
    std::array<uint64_t, counter_count> counters{};
    std::array<uint64_t, label_bin_count> label_hist{};

    void count(Counter counter) { ++counters[counter]; }
    void count_label(int32_t label) { ++label_hist[label_bin(label)]; }
};

struct StatsSnapshot {
    std::array<int64_t, counter_count> counters{};
    std::array<int64_t, label_bin_count> label_hist{};
};

struct ScanStats {
    std::array<std::atomic<int64_t>, counter_count> counters{};
    std::array<std::atomic<int64_t>, label_bin_count> label_hist{};
};

// Zeroes the counters in counter order, then the bins.
void reset_stats(ScanStats& stats);
// Adds a chunk's counts to the shared counters; skips the zero ones.
void add_counts(ScanStats& stats, const LocalCounts& counts);
StatsSnapshot read_stats(const ScanStats& stats);
// Adds every count of `from` to `into`.
void add_stats(ScanStats& into, const ScanStats& from);

}  // namespace korvex
