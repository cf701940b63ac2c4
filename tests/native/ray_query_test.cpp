#include "scan/ray_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "random_draw.h"
#include "test_support.h"

namespace korvex {
namespace {

using testing::float_bits;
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

// A sphere of radius 1 around the origin: `rings` rings of `segments` vertices between its poles.
testing::Mesh sphere_mesh(int rings, int segments) {
    testing::Mesh mesh;
    const double pi = 3.14159265358979323846;
    mesh.vertices.insert(mesh.vertices.end(), {0.0f, 0.0f, 1.0f});
    for (int r = 1; r <= rings; ++r) {
        const double polar = pi * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double azimuth = 2.0 * pi * s / segments;
            mesh.vertices.insert(mesh.vertices.end(),
                                 {static_cast<float>(std::sin(polar) * std::cos(azimuth)),
                                  static_cast<float>(std::sin(polar) * std::sin(azimuth)),
                                  static_cast<float>(std::cos(polar))});
        }
    }
    mesh.vertices.insert(mesh.vertices.end(), {0.0f, 0.0f, -1.0f});
    const auto ring = [&](int r, int s) {
        return static_cast<uint32_t>(1 + (r - 1) * segments + s % segments);
    };
    const auto south = static_cast<uint32_t>(1 + rings * segments);
    for (int s = 0; s < segments; ++s) {
        mesh.indices.insert(mesh.indices.end(), {0u, ring(1, s), ring(1, s + 1)});
        for (int r = 1; r < rings; ++r) {
            mesh.indices.insert(mesh.indices.end(),
                                {ring(r, s), ring(r + 1, s), ring(r + 1, s + 1)});
            mesh.indices.insert(mesh.indices.end(),
                                {ring(r, s), ring(r + 1, s + 1), ring(r, s + 1)});
        }
        mesh.indices.insert(mesh.indices.end(), {ring(rings, s), south, ring(rings, s + 1)});
    }
    mesh.object_ids.assign(mesh.indices.size() / 3, 0);
    return mesh;
}

// Directions from `origin` at every vertex of `mesh` and at seven points along each edge of each
// triangle (exact ties, or nearly, between the triangles that share them), with rays that point
// away, a zero direction and rays the kernel cannot take mixed in.
std::vector<float> shared_feature_directions(const testing::Mesh& mesh, const float* origin) {
    std::vector<float> dirs;
    const auto aim = [&](const float* point) {
        dirs.insert(dirs.end(), {point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]});
    };
    for (std::size_t v = 0; v < mesh.vertices.size(); v += 3) aim(&mesh.vertices[v]);
    for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
        for (int e = 0; e < 3; ++e) {
            const float* a = &mesh.vertices[3 * mesh.indices[t + e]];
            const float* b = &mesh.vertices[3 * mesh.indices[t + (e + 1) % 3]];
            for (int k = 1; k < 8; ++k) {
                const float step = static_cast<float>(k) / 8.0f;
                const float point[3] = {a[0] + step * (b[0] - a[0]), a[1] + step * (b[1] - a[1]),
                                        a[2] + step * (b[2] - a[2])};
                aim(point);
            }
        }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float too_large = std::nextafter(kernel_coordinate_limit, inf);
    const std::vector<std::vector<float>> odd = {{0.0f, 0.0f, 1.0f},       {0.0f, 0.0f, 0.0f},
                                                 {nan, 0.0f, -1.0f},       {0.0f, -inf, -1.0f},
                                                 {0.0f, 0.0f, -too_large}, {0.1f, 0.2f, 5.0f}};
    // Spread over the list, so that runs of every length meet some.
    for (std::size_t k = 0; k < odd.size(); ++k) {
        const std::size_t at = 3 * ((k * 37 + 5) % (dirs.size() / 3));
        dirs.insert(dirs.begin() + static_cast<std::ptrdiff_t>(at), odd[k].begin(), odd[k].end());
    }
    return dirs;
}

void expect_same_outcome(const RayQuery& query, const RTCRayHit& streamed, bool hit,
                         const RTCRayHit& alone, std::size_t ray) {
    ASSERT_EQ(query.is_hit(streamed), hit) << "ray " << ray;
    if (!hit) return;
    EXPECT_EQ(float_bits(streamed.ray.tfar), float_bits(alone.ray.tfar)) << "ray " << ray;
    EXPECT_EQ(streamed.hit.primID, alone.hit.primID) << "ray " << ray;
    EXPECT_EQ(streamed.hit.geomID, alone.hit.geomID) << "ray " << ray;
    EXPECT_EQ(float_bits(streamed.hit.Ng_x), float_bits(alone.hit.Ng_x)) << "ray " << ray;
    EXPECT_EQ(float_bits(streamed.hit.Ng_y), float_bits(alone.hit.Ng_y)) << "ray " << ray;
    EXPECT_EQ(float_bits(streamed.hit.Ng_z), float_bits(alone.hit.Ng_z)) << "ray " << ray;
}

struct StreamCase {
    const char* name;
    testing::Mesh mesh;
    float origin[3];
};

std::vector<StreamCase> stream_cases() {
    const testing::Mesh grid = testing::grid_mesh(8, 8, [](int, int) { return 0; });
    const testing::Mesh sphere = sphere_mesh(24, 48);
    return {{"above a grid vertex", grid, {4.0f, 4.0f, 2.0f}},
            {"above a grid line", grid, {4.0f, 3.3f, 2.0f}},
            {"just above the grid", grid, {2.5f, 6.25f, 0.01f}},
            {"inside a sphere, at its centre", sphere, {0.0f, 0.0f, 0.0f}},
            {"inside a sphere, off its centre", sphere, {0.1f, 0.2f, -0.3f}}};
}

TEST(RayQueryStreamTest, EachRayOfAStreamComesBackAsTheSingleRayQueryCastsIt) {
    for (const StreamCase& scene : stream_cases()) {
        SCOPED_TRACE(scene.name);
        const Lidar lidar(scene.mesh.arrays(), 1);
        RayQuery query(lidar.scene.get(), lidar.prim_obj_ids.size());
        const float* origin = scene.origin;
        const std::vector<float> dirs = shared_feature_directions(scene.mesh, origin);
        const std::size_t count = dirs.size() / 3;
        std::vector<RTCRayHit> alone(count);
        std::vector<bool> hit(count);
        std::size_t hits = 0;
        for (std::size_t i = 0; i < count; ++i) {
            hit[i] = query.cast(origin, &dirs[3 * i], alone[i]);
            hits += hit[i] ? 1 : 0;
        }
        ASSERT_GT(hits, count / 2);
        ASSERT_LT(hits, count);
        for (const std::size_t run :
             {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, stream_rays}) {
            RTCRayHit streamed[stream_rays];
            for (std::size_t first = 0; first < count; first += run) {
                const std::size_t n = std::min(run, count - first);
                const bool castable = coordinates_are_castable(origin, 3) &&
                                      coordinates_are_castable(&dirs[3 * first], 3 * n);
                for (const bool known : {false, true}) {
                    if (known && !castable) continue;
                    query.cast_stream(origin, &dirs[3 * first], n, streamed, known);
                    for (std::size_t k = 0; k < n; ++k) {
                        expect_same_outcome(query, streamed[k], hit[first + k], alone[first + k],
                                            first + k);
                    }
                }
            }
        }
    }
}

TEST(RayQueryStreamTest, RaysTheKernelCannotTakeAreMissesInAStream) {
    const Lidar lidar(testing::grid_mesh(8, 8, [](int, int) { return 0; }).arrays(), 1);
    RayQuery query(lidar.scene.get(), lidar.prim_obj_ids.size());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float origins[][3] = {{4.0f, 4.0f, 2.0f}, {nan, 4.0f, 2.0f}, {4.0f, 4.0f, 1e19f}};
    const std::vector<float> down = {0.1f, 0.2f, -1.0f, -0.3f, 0.1f, -1.0f};
    const bool expected[] = {true, false, false};
    for (std::size_t o = 0; o < 3; ++o) {
        RTCRayHit streamed[2];
        query.cast_stream(origins[o], down.data(), 2, streamed);
        EXPECT_EQ(query.is_hit(streamed[0]), expected[o]) << "origin " << o;
        EXPECT_EQ(query.is_hit(streamed[1]), expected[o]) << "origin " << o;
    }
}

TEST(ShareOneOriginTest, OnlyRaysWhoseOriginsHaveTheSameBitsShareOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> origins;
        std::size_t begin, end;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0, true},
        {{1.0f, 2.0f, 3.0f}, 0, 1, true},
        {{1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f}, 0, 3, true},
        {{1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.5f}, 0, 3, false},
        {{1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.5f}, 0, 2, true},
        {{9.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f}, 1, 3, true},
        {{9.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 3.0f}, 0, 3, false},
        // The same point with another bit pattern takes the ray-by-ray path.
        {{0.0f, 2.0f, 3.0f, -0.0f, 2.0f, 3.0f}, 0, 2, false},
        {{nan, 2.0f, 3.0f, nan, 2.0f, 3.0f}, 0, 2, true},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& test = cases[c];
        EXPECT_EQ(share_one_origin(test.origins.data(), test.begin, test.end), test.expected)
            << "case " << c;
    }
}

}  // namespace
}  // namespace korvex
