// The label cache against the plain cascade (label_oracle.h): random trees, rules, maps and
// triangle classes, loaded through the setters in a random order and changed piece by piece, some
// loads failing part-way; after every change a scan of every triangle must give the oracle's labels
// and counts, serially and on a pool.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/huge_page_allocator.h"
#include "label_oracle.h"
#include "random_draw.h"
#include "scan/scan.h"
#include "test_support.h"

namespace korvex {
namespace {

using testing::legacy_rule;
using testing::list_reader;
using testing::load_face_classes;
using testing::load_face_map;
using testing::load_object_map;
using testing::load_rules;
using testing::load_tree;
using testing::Mesh;
using testing::rows_view;
using testing::RuleBuilder;
using testing::semantic_object;

constexpr int cells = 6;
constexpr std::size_t triangles = 2 * cells * cells;

// Draws configurations from small sets of names, patterns and ids, so that hits meet every path.
class ConfigurationDraw : public testing::RandomDraw {
  public:
    explicit ConfigurationDraw(uint32_t seed) : RandomDraw(seed) {}

    std::vector<SemanticObject> tree() {
        std::vector<SemanticObject> objects;
        // Now and then enough objects that the setters resolve them on the pool.
        const int32_t count = chance(25) ? integer(256, 300) : integer(0, 8);
        for (int32_t i = 0; i < count; ++i) {
            objects.push_back(semantic_object(pick(names_), chance(60) ? pick(names_) : "",
                                              chance(30) ? integer(-1, 4) : 0));
        }
        return objects;
    }

    std::vector<ClassRuleElement> rules() {
        std::vector<ClassRuleElement> elements;
        const int32_t count = integer(0, 6);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t kind = integer(0, 9);
            if (kind == 0) {
                elements.emplace_back(std::in_place_type<DefaultLabel>,
                                      DefaultLabel{integer(-1, 3)});
            } else if (kind <= 3) {
                elements.emplace_back(
                    std::in_place_type<LegacyClassRule>,
                    legacy_rule(integer(-1, 20), pick(names_), chance(30) ? pick(names_) : ""));
            } else {
                elements.emplace_back(std::in_place_type<FlexibleClassRule>, flexible_rule());
            }
        }
        return elements;
    }

    std::vector<ClassMapPair> class_map() {
        std::vector<ClassMapPair> pairs;
        const int32_t count = integer(0, 3);
        for (int32_t i = 0; i < count; ++i) pairs.emplace_back(integer(-1, 4), integer(-2, 12));
        return pairs;
    }

    std::vector<int32_t> face_classes(std::size_t count = triangles) {
        std::vector<int32_t> classes(count);
        for (int32_t& face_class : classes) face_class = chance(70) ? 0 : integer(-1, 4);
        return classes;
    }

    std::vector<int32_t> object_ids(std::size_t count = triangles) {
        std::vector<int32_t> ids(count);
        for (int32_t& id : ids) id = chance(50) ? integer(-1, 9) : integer(-1, 301);
        return ids;
    }

  private:
    FlexibleClassRule flexible_rule() {
        RuleBuilder rule(chance(20) ? -1 : integer(0, 12));
        if (chance(40)) {
            rule.for_class(integer(1, 4), static_cast<RuleScope>(integer(0, 2)));
        }
        if (chance(50)) rule.parents({pick(patterns_), chance(30) ? pick(patterns_) : ""});
        if (chance(30)) rule.excludes({pick(patterns_)});
        rule.case_sensitive(chance(30));
        return rule;
    }

    const std::vector<std::string> names_ = {"Street", "Car", "Wheel", "car", "", "ab", "AB"};
    const std::vector<std::string> patterns_ = {"Car", "car", "^Street$", "eel", "^W", "b$", "^$"};
};

// Rays straight down into the inside of the listed triangles of a grid `grid_cells` cells wide
// (see grid_mesh), in the order listed.
struct TriangleRays {
    std::vector<std::size_t> targets;
    std::vector<float> origins;
    std::vector<float> dirs;

    TriangleRays(std::vector<std::size_t> triangles_hit, int grid_cells)
        : targets(std::move(triangles_hit)) {
        for (const std::size_t triangle : targets) {
            const auto cell = static_cast<int>(triangle / 2);
            const auto x = static_cast<float>(cell % grid_cells);
            const auto y = static_cast<float>(cell / grid_cells);
            const bool lower = triangle % 2 == 0;
            origins.insert(origins.end(),
                           {x + (lower ? 0.7f : 0.3f), y + (lower ? 0.3f : 0.7f), 2.0f});
            dirs.insert(dirs.end(), {0.0f, 0.0f, -1.0f});
        }
    }
};

// Every triangle of the small grid in order, four times over: more than the 256 rays from which
// a scan runs on the pool.
const TriangleRays& every_triangle() {
    static const TriangleRays rays = [] {
        std::vector<std::size_t> targets;
        for (std::size_t i = 0; i < 4 * triangles; ++i) targets.push_back(i % triangles);
        return TriangleRays(std::move(targets), cells);
    }();
    return rays;
}

void expect_scan_matches_oracle(Lidar& lidar, const std::vector<int32_t>& object_ids,
                                const std::string& step,
                                const TriangleRays& rays = every_triangle()) {
    reset_stats(lidar.stats);
    const auto rows =
        scan_with_info(lidar.scan_target(), rows_view(rays.origins, 3), rows_view(rays.dirs, 3));
    LocalCounts expected;
    for (std::size_t i = 0; i < rays.targets.size(); ++i) {
        const std::size_t triangle = rays.targets[i];
        const int32_t label = testing::scan_label(lidar.tables(), object_ids[triangle],
                                                  static_cast<int32_t>(triangle), expected);
        ASSERT_EQ((*rows)[5 * i + 3], static_cast<float>(object_ids[triangle]))
            << step << ", ray " << i;
        ASSERT_EQ((*rows)[5 * i + 4], static_cast<float>(label)) << step << ", ray " << i;
    }
    const StatsSnapshot stats = read_stats(lidar.stats);
    for (std::size_t c = 0; c < counter_count; ++c) {
        EXPECT_EQ(static_cast<uint32_t>(stats.counters[c]), expected.counters[c])
            << step << ": " << counter_names[c];
    }
    for (std::size_t bin = 0; bin < label_bin_count; ++bin) {
        EXPECT_EQ(static_cast<uint32_t>(stats.label_hist[bin]), expected.label_hist[bin])
            << step << ": bin " << bin;
    }
}

class LabelCachePropertyTest : public ::testing::TestWithParam<std::size_t /*threads*/> {};

TEST_P(LabelCachePropertyTest, ScansGiveTheLabelsAndCountsOfThePlainCascade) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        ConfigurationDraw draw(seed);
        Mesh mesh = testing::grid_mesh(cells, cells, [](int, int) { return 0; });
        mesh.object_ids = draw.object_ids();
        Lidar lidar(mesh.arrays(), GetParam());
        const std::string run = "seed " + std::to_string(seed);
        expect_scan_matches_oracle(lidar, mesh.object_ids, run + ", nothing loaded");
        for (int step = 0; step < 8; ++step) {
            const std::string where = run + ", step " + std::to_string(step);
            switch (draw.integer(0, 6)) {
                case 0:
                    load_tree(lidar, draw.tree());
                    break;
                case 1: {
                    // Fails part-way: the records before the failing one, the old indices.
                    std::vector<SemanticObject> objects = draw.tree();
                    const auto fail_at = static_cast<std::size_t>(
                        draw.integer(0, static_cast<int32_t>(objects.size())));
                    EXPECT_THROW(set_semantics(lidar, list_reader(std::move(objects), fail_at)),
                                 std::runtime_error);
                    break;
                }
                case 2:
                    load_rules(lidar, draw.rules());
                    break;
                case 3: {
                    std::vector<ClassRuleElement> elements = draw.rules();
                    const auto fail_at = static_cast<std::size_t>(
                        draw.integer(0, static_cast<int32_t>(elements.size())));
                    EXPECT_THROW(set_class_rules(lidar, list_reader(std::move(elements), fail_at)),
                                 std::runtime_error);
                    break;
                }
                case 4:
                    load_face_classes(lidar, draw.face_classes());
                    break;
                case 5:
                    load_face_map(lidar, draw.class_map());
                    break;
                default:
                    load_object_map(lidar, draw.class_map());
                    break;
            }
            expect_scan_matches_oracle(lidar, mesh.object_ids, where);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// From 262,144 triangles on, the cache's table of entries is a mapping of its own on huge pages.
TEST_P(LabelCachePropertyTest, ALargeMeshGivesTheLabelsAndCountsOfThePlainCascade) {
    constexpr int large_cells = 363;  // 263,538 triangles
    Mesh mesh = testing::grid_mesh(large_cells, large_cells, [](int, int) { return 0; });
    const std::size_t count = mesh.triangle_count();
    ASSERT_GE(count * 8, huge_page_bytes);
    std::vector<std::size_t> targets = {0, 1, count / 2, count - 2, count - 1};
    for (std::size_t triangle = 7; triangle < count; triangle += 331) targets.push_back(triangle);
    const TriangleRays rays(std::move(targets), large_cells);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        ConfigurationDraw draw(seed);
        mesh.object_ids = draw.object_ids(count);
        Lidar lidar(mesh.arrays(), GetParam());
        const std::string run = "seed " + std::to_string(seed);
        expect_scan_matches_oracle(lidar, mesh.object_ids, run + ", nothing loaded", rays);
        load_tree(lidar, draw.tree());
        load_rules(lidar, draw.rules());
        load_face_classes(lidar, draw.face_classes(count));
        load_face_map(lidar, draw.class_map());
        load_object_map(lidar, draw.class_map());
        expect_scan_matches_oracle(lidar, mesh.object_ids, run + ", all loaded", rays);
    }
}

INSTANTIATE_TEST_SUITE_P(SerialAndPooled, LabelCachePropertyTest,
                         ::testing::Values<std::size_t>(1, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "threads_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace korvex
