// Casting a batch of scattered rays octant by octant.
//
// Rays whose origins lie all over the scene (random rays, rays gathered from many places) make
// the kernel's tree walk miss the caches on most nodes. Rays that start in one part of the scene
// share the nodes around it, so a batch of such rays is cast in eight passes, one per octant of
// the scene's bounds: each pass casts the rays that start in its octant, in their order in the
// batch, and skips the others. Each ray's hit does not depend on when it is cast. A pass finds its
// rays by looking at every origin, a window of the batch at a time, so it needs no memory beyond
// the result but a list of one window's rays per thread.
#pragma once

#include <cstddef>
#include <cstring>

#include "kernel/embree.h"

namespace korvex {

constexpr std::size_t octant_count = 8;

// The octants of a box, split at its centre. Every origin is in exactly one: a coordinate at or
// above the centre's is on the upper side, any other (NaN included) on the lower.
class Octants {
  public:
    explicit Octants(const float centre[3]) { std::memcpy(centre_, centre, sizeof(centre_)); }

    // Inline: it runs for every ray in every pass.
    std::size_t of(const float* org) const {
        return static_cast<std::size_t>(org[0] >= centre_[0]) |
               static_cast<std::size_t>(org[1] >= centre_[1]) << 1 |
               static_cast<std::size_t>(org[2] >= centre_[2]) << 2;
    }

  private:
    float centre_[3];
};

// The octants of the bounds of the scene.
Octants scene_octants(RTCScene scene);

// Batches of fewer rays are cast in their own order.
constexpr std::size_t octant_passes_min_rays = 32768;

// Batches cast by more threads are cast in their own order. On 262,144 random rays over a city
// of 1M and 4M triangles the passes were 8 to 10 % faster on one and two threads, from 3 % slower
// to 6 % faster on four, and up to 11 % slower on fifteen: the order saves less there, while
// looking at every origin in every pass, and rows of one cache line written by different threads
// in different passes, cost as much as before.
constexpr std::size_t octant_passes_max_threads = 2;

// Scenes of fewer triangles are cast in the batch's order: their tree is small enough to stay in
// the caches whatever the order. On the same rays the passes were 14 % slower at 100k triangles
// and level at 250k and 500k.
constexpr std::size_t octant_passes_min_triangles = 500000;

// True for a batch worth casting octant by octant on `threads` threads in a scene of `triangles`
// triangles: large enough, on few enough threads, in a large enough scene, and not a batch of
// frames (rays in runs from one origin, which the ray stream casts faster in their own order),
// which is told by its first run.
bool worth_octant_passes(const float* origins, std::size_t ray_count, std::size_t threads,
                         std::size_t triangles);

}  // namespace korvex
