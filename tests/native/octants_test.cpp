#include "scan/octants.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "scan/ray_query.h"

namespace korvex {
namespace {

TEST(OctantsTest, PutsEveryOriginInExactlyOneOctant) {
    const float centre[3] = {1.0f, -2.0f, 0.0f};
    const Octants octants(centre);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float org[3];
        std::size_t octant;
    };
    const std::vector<Case> cases = {
        {{0.0f, -3.0f, -1.0f}, 0}, {{2.0f, -3.0f, -1.0f}, 1}, {{0.0f, -1.0f, -1.0f}, 2},
        {{0.0f, -3.0f, 1.0f}, 4},  {{2.0f, -1.0f, 1.0f}, 7},  {{1.0f, -2.0f, 0.0f}, 7},
        {{1.0f, -2.0f, -0.0f}, 7}, {{inf, inf, inf}, 7},      {{-inf, -inf, -inf}, 0},
        {{nan, nan, nan}, 0},      {{nan, 5.0f, nan}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(octants.of(c.org), c.octant) << c.org[0] << ", " << c.org[1] << ", " << c.org[2];
    }
}

TEST(OctantsTest, PassesOnlyForLargeBatchesOfScatteredRaysOnFewThreadsInLargeScenes) {
    std::vector<float> origins(3 * octant_passes_min_rays);
    for (std::size_t i = 0; i < origins.size(); ++i) origins[i] = static_cast<float>(i % 97);
    const std::size_t rays = octant_passes_min_rays;
    const std::size_t triangles = octant_passes_min_triangles;
    EXPECT_TRUE(worth_octant_passes(origins.data(), rays, 1, triangles));
    EXPECT_TRUE(worth_octant_passes(origins.data(), rays, octant_passes_max_threads, triangles));
    EXPECT_FALSE(worth_octant_passes(origins.data(), rays - 1, 1, triangles));
    EXPECT_FALSE(
        worth_octant_passes(origins.data(), rays, octant_passes_max_threads + 1, triangles));
    EXPECT_FALSE(worth_octant_passes(origins.data(), rays, 1, triangles - 1));
    // A batch that starts with a run from one origin is a batch of frames.
    for (std::size_t i = 0; i < 3 * stream_rays; ++i) origins[i] = origins[i % 3];
    EXPECT_FALSE(worth_octant_passes(origins.data(), rays, 1, triangles));
}

}  // namespace
}  // namespace korvex
