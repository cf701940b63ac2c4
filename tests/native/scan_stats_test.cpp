#include "runtime/scan_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace korvex {
namespace {

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr uint32_t uint32_max = std::numeric_limits<uint32_t>::max();

// The counters were 32-bit: after 2^31 hits without a reset total_hits read as negative and every
// bin of the histogram was dropped as empty.
TEST(ScanStatsTest, CountersGoPast32Bits) {
    ScanStats stats;
    reset_stats(stats);
    stats.counters[total_hits] = int32_max;
    stats.label_hist[7] = int32_max;
    stats.counters[unclassified] = uint32_max;

    LocalCounts counts;
    counts.count(total_hits);
    counts.count_label(7);
    counts.count_label(7);
    counts.counters[unclassified] = uint32_max;
    add_counts(stats, counts);
    add_counts(stats, counts);

    const StatsSnapshot snapshot = read_stats(stats);
    EXPECT_EQ(snapshot.counters[total_hits], int64_t{int32_max} + 2);
    EXPECT_EQ(snapshot.label_hist[7], int64_t{int32_max} + 4);
    EXPECT_EQ(snapshot.counters[unclassified], 3 * int64_t{uint32_max});
    EXPECT_EQ(snapshot.counters[face_src], 0);
}

TEST(ScanStatsTest, ResetZeroesCountersAndBins) {
    ScanStats stats;
    for (auto& counter : stats.counters) counter = -3;
    for (auto& bin : stats.label_hist) bin = 9;
    reset_stats(stats);
    const StatsSnapshot snapshot = read_stats(stats);
    for (int64_t value : snapshot.counters) EXPECT_EQ(value, 0);
    for (int64_t value : snapshot.label_hist) EXPECT_EQ(value, 0);
}

TEST(ScanStatsTest, LabelBins) {
    const std::pair<int32_t, std::size_t> bins[] = {{int32_min, 0}, {-1, 0},         {0, 0},
                                                    {1, 1},         {255, 255},      {256, 255},
                                                    {300, 255},     {int32_max, 255}};
    for (const auto& [label, bin] : bins) EXPECT_EQ(label_bin(label), bin) << label;
}

}  // namespace
}  // namespace korvex
