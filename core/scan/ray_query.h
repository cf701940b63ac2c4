// What every kind of scan does for its rays before the label cache: the batch checks, and the
// kernel query (ray by ray, or a run of rays from one origin in one stream) with its checks on the
// reported hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/array_view.h"
#include "labels/label_cache.h"
#include "scan/ray_record.h"

namespace korvex {

// A result row: hit x, y, z, object id, label.
constexpr std::size_t row_width = 5;

// The quiet NaN (bit pattern 0x7FC00000) that every value of a miss row holds.
inline float quiet_nan() {
    const uint32_t bits = 0x7FC00000u;
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Throws std::runtime_error unless origins and dirs are R x 3 of one length, and R rows of
// `row_width` floats fit in one array.
void validate_rays(const ArrayView<float>& origins, const ArrayView<float>& dirs,
                   std::size_t row_width);

// True when every origin and direction coordinate of rays [begin, end) is castable (see
// ray_is_castable): one pass over the range, four or eight coordinates at a time, so that a range
// of ordinary rays is checked for a fraction of what a check per ray costs.
bool rays_are_castable(const float* origins, const float* dirs, std::size_t begin, std::size_t end);

// The same pass over `count` coordinates of any kind: true when every one is castable.
bool coordinates_are_castable(const float* values, std::size_t count);

// The forms of that pass over `count` coordinates that this processor can run, the one
// rays_are_castable uses first; each gives the answer of ray_is_castable on every ray. For tests.
using CoordinateCheck = bool (*)(const float* values, std::size_t count);
std::vector<CoordinateCheck> coordinate_checks();

// True when the rays [begin, end) all start at origins[begin], bit for bit: rays that travel
// together, such as a sensor's frame, which the kernel's ray stream casts for less than its
// single-ray query.
bool share_one_origin(const float* origins, std::size_t begin, std::size_t end);

// The kernel query of a scan's rays, its arguments set up once for all of them.
class RayQuery {
  public:
    // Of a scene that holds `triangle_count` triangles.
    RayQuery(RTCScene scene, std::size_t triangle_count)
        : scene_(scene), triangle_count_(triangle_count) {
        kernel::init_intersect_arguments(args_);
    }

    // Casts one ray; true when it hit a triangle of the mesh, with the hit in `rayhit` (tfar,
    // primID, the geometric normal). Rays the kernel cannot take, and what the kernel reports for
    // invalid input, are misses. `castable`: the ray's coordinates are known to pass
    // ray_is_castable. Inline: it runs once per ray of every scan.
    bool cast(const float* org, const float* dir, RTCRayHit& rayhit, bool castable = false) {
        if (!castable && !ray_is_castable(org, dir)) return false;
        fill_ray(rayhit, org, dir);
        kernel::intersect1(scene_, rayhit, args_);
        return is_hit(rayhit);
    }

    // Casts `count` rays from `org` along dirs[3k], dirs[3k + 1], dirs[3k + 2] (k < count) with one
    // stream query, into rayhits[0, count); is_hit then tells each ray's outcome, which is what
    // cast gives that ray. A ray the kernel cannot take is left out of the query, and is a miss.
    void cast_stream(const float* org, const float* dirs, std::size_t count, RTCRayHit* rayhits,
                     bool castable = false) {
        for (std::size_t k = 0; k < count; ++k) {
            const float* dir = dirs + 3 * k;
            fill_ray(rayhits[k], org, dir);
            if (!castable && !ray_is_castable(org, dir)) leave_out_of_stream(rayhits[k]);
        }
        kernel::intersect_stream(scene_, rayhits, static_cast<unsigned>(count), args_);
    }

    // True when `rayhit`, cast by cast or cast_stream, hit a triangle of the mesh.
    bool is_hit(const RTCRayHit& rayhit) const {
        // A primitive id outside the mesh can only come from the kernel's handling of invalid
        // input (NaN coordinates); it is reported as a miss rather than read past the triangle
        // tables.
        if (rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID || rayhit.hit.primID >= triangle_count_) {
            return false;
        }
        // A hit can only lie within the ray's range; anything else is the kernel giving up on
        // coordinates too large for it.
        return rayhit.ray.tfar <= ray_tfar;
    }

  private:
    // A ray whose tnear lies above its tfar is not traced by a stream; its coordinates are made
    // harmless as well, in case a kernel looks at them anyway.
    static void leave_out_of_stream(RTCRayHit& rayhit) {
        const float org[3] = {0.0f, 0.0f, 0.0f};
        const float dir[3] = {1.0f, 0.0f, 0.0f};
        fill_ray(rayhit, org, dir);
        rayhit.ray.tnear = 1.0f;
        rayhit.ray.tfar = 0.0f;
    }

    RTCScene scene_;
    std::size_t triangle_count_;
    kernel::IntersectArguments args_;
};

// Rays that one stream query casts: enough to spread the call's cost, few enough that their
// records (80 bytes each) stay in the first-level cache until their rows are written.
constexpr std::size_t stream_rays = 64;

// The hits of a run of at most stream_rays consecutive rays of a batch, all from one origin, cast
// by one stream query and kept until their rows are written.
class OriginRun {
  public:
    // A run that starts at ray `begin` of the batch, not cast yet.
    explicit OriginRun(std::size_t begin) : first_(begin), last_(begin) {}

    // Casts rays [first, last) of the batch from `org`, ray i along run_dirs[3 (i - first)] and
    // the two floats after it, and starts loading the label cache's entries of their hits.
    void cast(RayQuery& query, const LabelCache& labels, const float* org, const float* run_dirs,
              std::size_t first, std::size_t last, bool castable) {
        first_ = first;
        last_ = last;
        query.cast_stream(org, run_dirs, last - first, rayhits_, castable);
        for (std::size_t k = 0; k < last - first; ++k) {
            if (query.is_hit(rayhits_[k])) labels.prefetch(rayhits_[k].hit.primID);
        }
    }

    // The first ray of the run cast last; the run's begin before it is cast.
    std::size_t begin() const { return first_; }

    // One past the last ray cast; the run's begin before it is cast.
    std::size_t end() const { return last_; }

    // The record of ray i of the batch, one of the run's.
    const RTCRayHit& rayhit(std::size_t i) const { return rayhits_[i - first_]; }

  private:
    std::size_t first_;
    std::size_t last_;
    RTCRayHit rayhits_[stream_rays];
};

}  // namespace korvex
