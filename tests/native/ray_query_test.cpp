#include "scan/ray_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "random_draw.h"

namespace korvex {
namespace {

using testing::RandomDraw;

// Coordinates on both sides of every bound the check draws.
const std::vector<float> edge_values = {
    0.0f,
    -0.0f,
    1.0f,
    -3.5f,
    std::numeric_limits<float>::denorm_min(),
    kernel_coordinate_limit,
    -kernel_coordinate_limit,
    std::nextafter(kernel_coordinate_limit, 0.0f),
    std::nextafter(kernel_coordinate_limit, std::numeric_limits<float>::infinity()),
    -std::nextafter(kernel_coordinate_limit, std::numeric_limits<float>::infinity()),
    std::numeric_limits<float>::max(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::signaling_NaN(),
};

bool each_ray_castable(const std::vector<float>& origins, const std::vector<float>& dirs,
                       std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (!ray_is_castable(&origins[3 * i], &dirs[3 * i])) return false;
    }
    return true;
}

// Whether each form of the pass finds rays [begin, end) castable, rays_are_castable first.
std::vector<bool> every_check(const std::vector<float>& origins, const std::vector<float>& dirs,
                              std::size_t begin, std::size_t end) {
    std::vector<bool> answers{rays_are_castable(origins.data(), dirs.data(), begin, end)};
    for (const CoordinateCheck check : coordinate_checks()) {
        answers.push_back(check(origins.data() + 3 * begin, 3 * (end - begin)) &&
                          check(dirs.data() + 3 * begin, 3 * (end - begin)));
    }
    return answers;
}

TEST(RaysAreCastableTest, EveryFormAgreesWithTheCheckOfEachRay) {
    RandomDraw draw(20261219);
    for (int trial = 0; trial < 20000; ++trial) {
        const auto count = static_cast<std::size_t>(draw.integer(0, 40));
        std::vector<float> origins(3 * count), dirs(3 * count);
        for (float* values : {origins.data(), dirs.data()}) {
            for (std::size_t k = 0; k < 3 * count; ++k) {
                values[k] = static_cast<float>(draw.integer(-1000, 1000)) * 0.25f;
            }
        }
        // Most trials carry one or two out-of-range or boundary coordinates at random places,
        // so that each lane of the wide passes and the scalar tail all see them.
        for (int planted = draw.integer(0, 2); planted > 0 && count > 0; --planted) {
            std::vector<float>& values = draw.chance(50) ? origins : dirs;
            values[static_cast<std::size_t>(draw.integer(0, static_cast<int32_t>(3 * count) - 1))] =
                draw.pick(edge_values);
        }
        const auto begin = static_cast<std::size_t>(draw.integer(0, static_cast<int32_t>(count)));
        const auto end = static_cast<std::size_t>(
            draw.integer(static_cast<int32_t>(begin), static_cast<int32_t>(count)));
        const bool expected = each_ray_castable(origins, dirs, begin, end);
        const std::vector<bool> answers = every_check(origins, dirs, begin, end);
        for (std::size_t form = 0; form < answers.size(); ++form) {
            ASSERT_EQ(answers[form], expected)
                << "form " << form << ", trial " << trial << ", rays " << begin << " to " << end;
        }
    }
}

TEST(RaysAreCastableTest, EachEdgeValueIsJudgedAsTheCheckOfOneRayJudgesIt) {
    constexpr std::size_t rays = 9;
    for (const float value : edge_values) {
        for (std::size_t at = 0; at < 3 * rays; ++at) {
            for (const bool in_origin : {true, false}) {
                std::vector<float> origins(3 * rays, 1.0f), dirs(3 * rays, 0.5f);
                (in_origin ? origins : dirs)[at] = value;
                const bool expected = each_ray_castable(origins, dirs, 0, rays);
                for (const bool answer : every_check(origins, dirs, 0, rays)) {
                    EXPECT_EQ(answer, expected)
                        << "value " << value << " at " << (in_origin ? "origin" : "direction")
                        << " coordinate " << at;
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvex
