#include "semantics/scan_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace korvex {
namespace {

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();

TEST(ScanStatsTest, CountersWrapLikeInt32) {
    ScanStats stats;
    reset_stats(stats);
    stats.counters[total_hits] = int32_max;
    stats.label_hist[7] = int32_max;
    stats.counters[unclassified] = 5;

    LocalCounts counts;
    counts.count(total_hits);
    counts.count_label(7);
    counts.count_label(7);
    // 2^32 - 1 increments wrap around to one less.
    counts.counters[unclassified] = std::numeric_limits<uint32_t>::max();
    add_counts(stats, counts);

    const StatsSnapshot snapshot = read_stats(stats);
    EXPECT_EQ(snapshot.counters[total_hits], int32_min);
    EXPECT_EQ(snapshot.label_hist[7], int32_min + 1);
    EXPECT_EQ(snapshot.counters[unclassified], 4);
    EXPECT_EQ(snapshot.counters[face_src], 0);
}

TEST(ScanStatsTest, ResetZeroesCountersAndBins) {
    ScanStats stats;
    for (auto& counter : stats.counters) counter = -3;
    for (auto& bin : stats.label_hist) bin = 9;
    reset_stats(stats);
    const StatsSnapshot snapshot = read_stats(stats);
    for (int32_t value : snapshot.counters) EXPECT_EQ(value, 0);
    for (int32_t value : snapshot.label_hist) EXPECT_EQ(value, 0);
}

TEST(ScanStatsTest, LabelBins) {
    const std::pair<int32_t, std::size_t> bins[] = {{int32_min, 0}, {-1, 0},         {0, 0},
                                                    {1, 1},         {255, 255},      {256, 255},
                                                    {300, 255},     {int32_max, 255}};
    for (const auto& [label, bin] : bins) EXPECT_EQ(label_bin(label), bin) << label;
}

}  // namespace
}  // namespace korvex
