#include "scan/scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/scan_stats.h"
#include "test_support.h"

namespace korvex {
namespace {

using testing::float_bits;
using testing::legacy_rule;
using testing::load_face_classes;
using testing::load_face_map;
using testing::load_object_map;
using testing::load_rules;
using testing::load_tree;
using testing::Mesh;
using testing::rows_view;
using testing::RuleBuilder;
using testing::semantic_object;

constexpr uint32_t quiet_nan_bits = 0x7FC00000u;
constexpr int grid_cells = 8;
constexpr int32_t default_label_value = 7;

// An 8 x 8 grid of unit cells on z = 0 whose objects cycle through the tree below and one id
// past its end, with configuration that sends hits down every way of the label cascade.
int32_t city_object_of(int cx, int cy) { return (cx * 3 + cy) % 9; }

Mesh city_mesh() { return testing::grid_mesh(grid_cells, grid_cells, city_object_of); }

void configure_city(Lidar& lidar) {
    load_tree(lidar, {
                         semantic_object("Street"),             // legacy rule
                         semantic_object("Car", "Street"),      // rule by name, label 0
                         semantic_object("Wheel", "Car"),       // rule by name, label 0
                         semantic_object("Sign", "Street", 3),  // object class rule
                         semantic_object("Tree", "", 4),        // object class map
                         semantic_object("Lamp", "Street"),     // rule by name, label 300
                         semantic_object("Bench", "", 12),      // object class itself
                         semantic_object("Rock"),               // unclassified
                     });                                        // object 8: unclassified
    load_rules(lidar,
               {RuleBuilder(30).for_class(3).parents({"^Sign$"}), RuleBuilder(0).parents({"car"}),
                RuleBuilder(300).parents({"Lamp"}).excludes({"Broken"}), legacy_rule(2, "Street"),
                DefaultLabel{default_label_value}});
    std::vector<int32_t> face_classes(static_cast<std::size_t>(lidar.tri_count), 0);
    for (std::size_t i = 0; i < face_classes.size(); ++i) {
        if (i % 11 == 0) {
            face_classes[i] = 9;  // face class map
        } else if (i % 13 == 0) {
            face_classes[i] = 3;  // face class rule
        } else if (i % 17 == 0) {
            face_classes[i] = 8;  // face class itself
        }
    }
    load_face_classes(lidar, face_classes);
    load_face_map(lidar, {{9, 90}});
    load_object_map(lidar, {{4, default_label_value}});
}

std::unique_ptr<Lidar> city_lidar(std::size_t thread_count) {
    auto lidar = std::make_unique<Lidar>(city_mesh().arrays(), thread_count);
    configure_city(*lidar);
    return lidar;
}

struct Rays {
    std::vector<float> origins;
    std::vector<float> dirs;

    ArrayView<float> origin_view() const { return rows_view(origins, 3); }
    ArrayView<float> dir_view() const { return rows_view(dirs, 3); }
    std::size_t count() const { return origins.size() / 3; }
};

// Rays from above the grid, tilted and of varied length; some start beside the grid and about
// one in eight points upwards, so the batch mixes hits and misses.
Rays scattered_rays(std::size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    const auto uniform = [&](float low, float high) {
        return low + (high - low) * static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f);
    };
    Rays rays;
    for (std::size_t i = 0; i < count; ++i) {
        rays.origins.insert(rays.origins.end(),
                            {uniform(-2.0f, 10.0f), uniform(-2.0f, 10.0f), uniform(3.0f, 6.0f)});
        const float down = (generator() % 8 == 0) ? uniform(0.5f, 2.0f) : -uniform(0.5f, 2.0f);
        rays.dirs.insert(rays.dirs.end(), {uniform(-0.3f, 0.3f), uniform(-0.3f, 0.3f), down});
    }
    return rays;
}

bool is_miss_row(const float* row) {
    for (int c = 0; c < 5; ++c) {
        if (float_bits(row[c]) != quiet_nan_bits) return false;
    }
    return true;
}

TEST(ScanSceneTest, ExercisesEveryOutcomeOfTheCascade) {
    // Guards the path comparisons below: they are only as strong as the mix of hits they see.
    auto lidar = city_lidar(1);
    const Rays rays = scattered_rays(1000, 1);
    const std::shared_ptr<ResultBuffer> rows =
        scan_with_info(lidar->scan_target(), rays.origin_view(), rays.dir_view());
    const StatsSnapshot stats = read_stats(lidar->stats);

    int32_t hit_rows = 0;
    for (std::size_t i = 0; i < rays.count(); ++i) hit_rows += is_miss_row(&(*rows)[5 * i]) ? 0 : 1;
    EXPECT_GT(hit_rows, 0);
    EXPECT_LT(hit_rows, static_cast<int32_t>(rays.count()));
    EXPECT_EQ(stats.counters[total_hits], hit_rows);

    int32_t outcomes = 0;
    for (Counter outcome :
         {face_via_rule, face_via_map, face_direct, object_via_rule, object_via_map, object_direct,
          regex_match, legacy_match, unclassified}) {
        EXPECT_GT(stats.counters[outcome], 0) << counter_names[outcome];
        outcomes += stats.counters[outcome];
    }
    EXPECT_EQ(outcomes, hit_rows);
    EXPECT_GT(stats.counters[default_applied], 0);
    EXPECT_GT(stats.label_hist[255], 0);
    EXPECT_EQ(std::accumulate(stats.label_hist.begin(), stats.label_hist.end(), 0), hit_rows);
}

class ScanPathTest
    : public ::testing::TestWithParam<std::tuple<std::size_t /*threads*/, std::size_t /*rays*/>> {};

TEST_P(ScanPathTest, PoolGivesTheRowsAndCountsOfTheSerialScan) {
    const auto [thread_count, ray_count] = GetParam();
    const Rays rays = scattered_rays(ray_count, static_cast<uint32_t>(ray_count));

    // A pool of one thread always casts on the calling thread.
    auto serial = city_lidar(1);
    const auto serial_rows =
        scan_with_info(serial->scan_target(), rays.origin_view(), rays.dir_view());
    auto pooled = city_lidar(thread_count);
    ASSERT_EQ(pooled->pool->thread_count(), thread_count);
    const auto pooled_rows =
        scan_with_info(pooled->scan_target(), rays.origin_view(), rays.dir_view());

    EXPECT_EQ(pooled->result_buffer, pooled_rows);
    ASSERT_EQ(serial_rows->size(), 5 * ray_count);
    ASSERT_EQ(pooled_rows->size(), 5 * ray_count);
    for (std::size_t i = 0; i < ray_count; ++i) {
        ASSERT_EQ(std::memcmp(&(*serial_rows)[5 * i], &(*pooled_rows)[5 * i], 5 * sizeof(float)), 0)
            << "row " << i;
    }
    const StatsSnapshot serial_stats = read_stats(serial->stats);
    const StatsSnapshot pooled_stats = read_stats(pooled->stats);
    EXPECT_EQ(pooled_stats.counters, serial_stats.counters);
    EXPECT_EQ(pooled_stats.label_hist, serial_stats.label_hist);
}

INSTANTIATE_TEST_SUITE_P(PoolAndBatchSizes, ScanPathTest,
                         ::testing::Combine(::testing::Values<std::size_t>(1, 2, 3, 16, 100),
                                            ::testing::Values<std::size_t>(0, 1, 255, 256, 257,
                                                                           1000)),
                         [](const ::testing::TestParamInfo<ScanPathTest::ParamType>& info) {
                             return "threads_" + std::to_string(std::get<0>(info.param)) +
                                    "_rays_" + std::to_string(std::get<1>(info.param));
                         });

// Even rays point away from the grid, odd rays straight down into the middle of a cell.
Rays alternating_rays(std::size_t count) {
    Rays rays;
    for (std::size_t i = 0; i < count; ++i) {
        const float x = 0.3f + static_cast<float>(i % grid_cells);
        const float y = 0.6f + static_cast<float>((i / grid_cells) % grid_cells);
        rays.origins.insert(rays.origins.end(), {x, y, 5.0f});
        rays.dirs.insert(rays.dirs.end(), {0.0f, 0.0f, i % 2 == 0 ? 1.0f : -1.0f});
    }
    return rays;
}

class ScanMissTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScanMissTest, MissRowsAreQuietNanInEveryColumn) {
    auto lidar = city_lidar(GetParam());
    const Rays rays = alternating_rays(512);
    const auto rows = scan_with_info(lidar->scan_target(), rays.origin_view(), rays.dir_view());
    for (std::size_t i = 0; i < rays.count(); ++i) {
        const float* row = &(*rows)[5 * i];
        if (i % 2 == 0) {
            for (int c = 0; c < 5; ++c) {
                EXPECT_EQ(float_bits(row[c]), quiet_nan_bits) << "row " << i << " column " << c;
            }
        } else {
            const int cx = static_cast<int>(rays.origins[3 * i]);
            const int cy = static_cast<int>(rays.origins[3 * i + 1]);
            EXPECT_NEAR(row[2], 0.0f, 1e-5f) << "row " << i;
            EXPECT_EQ(row[3], static_cast<float>(city_object_of(cx, cy))) << "row " << i;
            EXPECT_FALSE(std::isnan(row[4])) << "row " << i;
        }
    }
    EXPECT_EQ(read_stats(lidar->stats).counters[total_hits], 256);
}

INSTANTIATE_TEST_SUITE_P(SerialAndPooled, ScanMissTest, ::testing::Values<std::size_t>(1, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "threads_" + std::to_string(info.param);
                         });

TEST(ScanBufferTest, EarlierResultKeepsItsValuesAfterLaterScans) {
    auto lidar = city_lidar(4);
    const Rays first_rays = scattered_rays(300, 7);
    const auto first =
        scan_with_info(lidar->scan_target(), first_rays.origin_view(), first_rays.dir_view());
    const std::vector<float> first_values(first->begin(), first->end());

    // A parallel and a serial scan after it, of other rays: hits where the first had misses.
    const Rays later_rays = alternating_rays(300);
    const auto second =
        scan_with_info(lidar->scan_target(), later_rays.origin_view(), later_rays.dir_view());
    const Rays few_rays = scattered_rays(10, 8);
    const auto third =
        scan_with_info(lidar->scan_target(), few_rays.origin_view(), few_rays.dir_view());

    EXPECT_NE(first, second);
    EXPECT_EQ(lidar->result_buffer, third);
    lidar.reset();
    ASSERT_EQ(first->size(), first_values.size());
    EXPECT_EQ(std::memcmp(first->data(), first_values.data(), first_values.size() * sizeof(float)),
              0);
}

}  // namespace
}  // namespace korvex
