// The hit-details and posed scans against scan_with_info on the same rays, through the pool and on
// the calling thread: the same rows bit for bit, the same counters, and per hit a distance, a
// triangle and a unit normal facing the ray.
#include "scan/hit_details.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "runtime/scan_stats.h"
#include "scan/scan.h"
#include "test_support.h"

namespace korvex {
namespace {

using testing::float_bits;
using testing::load_tree;
using testing::rows_view;
using testing::semantic_object;

struct Outputs {
    explicit Outputs(std::size_t rays)
        : rows(5 * rays),
          distance(rays),
          triangle(rays),
          normal(3 * rays),
          object_id(rays),
          label(rays) {}
    HitDetailArrays arrays() {
        return {rows.data(),   distance.data(),  triangle.data(),
                normal.data(), object_id.data(), label.data()};
    }
    std::vector<float> rows;
    std::vector<float> distance;
    std::vector<int32_t> triangle;
    std::vector<float> normal;
    std::vector<int32_t> object_id;
    std::vector<int32_t> label;
};

std::unique_ptr<Lidar> grid_lidar(std::size_t threads) {
    auto lidar = std::make_unique<Lidar>(
        testing::grid_mesh(6, 6, [](int x, int y) { return (x + 2 * y) % 3; }).arrays(), threads);
    load_tree(*lidar, {semantic_object("Road", "", 2), semantic_object("Car", "", 6),
                       semantic_object("Rock")});
    testing::load_rules(*lidar, {DefaultLabel{9}});
    return lidar;
}

// Unit directions from a point above the grid, most of them down onto it, some up and away.
std::vector<float> directions(std::size_t count) {
    std::mt19937 generator(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> dirs;
    for (std::size_t i = 0; i < count; ++i) {
        float d[3] = {normal(generator), normal(generator), -std::fabs(normal(generator))};
        if (i % 9 == 0) d[2] = -d[2];
        const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (float& c : d) dirs.push_back(c / length);
    }
    return dirs;
}

class HitDetailsTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HitDetailsTest, GivesTheRowsAndCountsOfScanWithInfoAndFacingNormals) {
    auto lidar = grid_lidar(GetParam());
    const std::size_t rays = 2000;
    const std::vector<float> dirs = directions(rays);
    std::vector<float> origins;
    for (std::size_t i = 0; i < rays; ++i) origins.insert(origins.end(), {3.0f, 3.0f, 2.0f});
    const auto expected =
        scan_with_info(lidar->scan_target(), rows_view(origins, 3), rows_view(dirs, 3));
    const StatsSnapshot expected_stats = read_stats(lidar->stats);
    reset_stats(lidar->stats);

    Outputs out(rays);
    scan_hit_details(lidar->scan_target(), rows_view(origins, 3), rows_view(dirs, 3), out.arrays());
    EXPECT_EQ(read_stats(lidar->stats).counters, expected_stats.counters);
    EXPECT_EQ(read_stats(lidar->stats).label_hist, expected_stats.label_hist);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < rays; ++i) {
        for (std::size_t c = 0; c < 5; ++c) {
            ASSERT_EQ(float_bits(out.rows[5 * i + c]), float_bits((*expected)[5 * i + c]));
        }
        if (out.triangle[i] < 0) continue;
        ++hits;
        const float* n = &out.normal[3 * i];
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-6f);
        EXPECT_LT(n[0] * dirs[3 * i] + n[1] * dirs[3 * i + 1] + n[2] * dirs[3 * i + 2], 0.0f);
        EXPECT_EQ(out.object_id[i], lidar->prim_obj_ids[static_cast<std::size_t>(out.triangle[i])]);
        EXPECT_NEAR(out.distance[i] * dirs[3 * i + 2] + 2.0f, 0.0f, 1e-5f);  // on the plane z = 0
    }
    EXPECT_GT(hits, rays / 3);
    EXPECT_LT(hits, rays);
}

TEST_P(HitDetailsTest, APosedScanIsTheScanOfItsTurnedRays) {
    auto lidar = grid_lidar(GetParam());
    const std::size_t rays = 1500;
    const std::vector<float> local = directions(rays);
    // A quarter turn about z: x becomes y.
    const SensorPose pose{{0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
                          {3.0f, 3.0f, 2.0f}};
    std::vector<float> origins;
    std::vector<float> dirs;
    for (std::size_t i = 0; i < rays; ++i) {
        origins.insert(origins.end(), {3.0f, 3.0f, 2.0f});
        dirs.insert(dirs.end(), {-local[3 * i + 1], local[3 * i], local[3 * i + 2]});
    }
    Outputs world(rays);
    scan_hit_details(lidar->scan_target(), rows_view(origins, 3), rows_view(dirs, 3),
                     world.arrays());
    Outputs posed(rays);
    scan_posed(lidar->scan_target(), rows_view(local, 3), pose, posed.arrays());
    EXPECT_EQ(std::memcmp(world.rows.data(), posed.rows.data(), world.rows.size() * sizeof(float)),
              0);
    EXPECT_EQ(world.triangle, posed.triangle);

    FrameOptions near;
    near.max_range = 3.0f;
    near.sensor_frame = true;
    Outputs local_rows(rays);
    scan_posed(lidar->scan_target(), rows_view(local, 3), pose, local_rows.arrays(), near);
    for (std::size_t i = 0; i < rays; ++i) {
        const bool kept = world.triangle[i] >= 0 && world.distance[i] <= 3.0f;
        ASSERT_EQ(local_rows.triangle[i] >= 0, kept);
        if (!kept) continue;
        EXPECT_EQ(local_rows.rows[5 * i], world.distance[i] * local[3 * i]);
        EXPECT_EQ(local_rows.rows[5 * i + 4], world.rows[5 * i + 4]);
    }
}

// The grid's triangles wind counter-clockwise seen from above: their own normal is +z, from
// whichever side a ray comes, while a facing normal turns with the ray.
TEST_P(HitDetailsTest, WithoutFacingTheRayANormalIsTheTrianglesOwnFromEitherSide) {
    auto lidar = grid_lidar(GetParam());
    const std::size_t rays = 1000;
    std::vector<float> dirs = directions(rays);
    std::vector<float> origins;
    for (std::size_t i = 0; i < rays; ++i) {
        const bool below = i % 2 == 1;
        if (below) dirs[3 * i + 2] = -dirs[3 * i + 2];
        origins.insert(origins.end(), {3.0f, 3.0f, below ? -2.0f : 2.0f});
    }
    Outputs facing(rays);
    scan_hit_details(lidar->scan_target(), rows_view(origins, 3), rows_view(dirs, 3),
                     facing.arrays());
    FrameOptions own_normals;
    own_normals.normal_faces_ray = false;
    Outputs own(rays);
    scan_hit_details(lidar->scan_target(), rows_view(origins, 3), rows_view(dirs, 3), own.arrays(),
                     own_normals);
    EXPECT_EQ(std::memcmp(own.rows.data(), facing.rows.data(), own.rows.size() * sizeof(float)), 0);
    EXPECT_EQ(own.triangle, facing.triangle);
    std::size_t from_below = 0;
    for (std::size_t i = 0; i < rays; ++i) {
        if (own.triangle[i] < 0) continue;
        from_below += i % 2;
        const float up = origins[3 * i + 2] > 0.0f ? 1.0f : -1.0f;
        for (std::size_t c = 0; c < 3; ++c) {
            ASSERT_EQ(own.normal[3 * i + c], c == 2 ? 1.0f : 0.0f);
            ASSERT_EQ(facing.normal[3 * i + c], c == 2 ? up : 0.0f);
        }
    }
    EXPECT_GT(from_below, rays / 8);
}

INSTANTIATE_TEST_SUITE_P(SerialAndPool, HitDetailsTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace korvex
