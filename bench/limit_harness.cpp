// The limit harness: how fast the kernel itself answers the benchmark's rays, with nothing of the
// module around it. The scan of the module can at best match it, so the benchmark reports the
// module's throughput as a fraction of this one.
//
// The scene is the one a Lidar builds (same build calls, same scene flags and build quality), so
// the harness constructs a korvex::Lidar from the mesh and casts on its scene. For the comparison
// of construction times it also builds a scene of its own with the same kernel calls and nothing
// else.
//
// Every ray is cast with the single-ray query, and only the hit distance and the triangle are kept,
// in preallocated arrays. A batch is cast in one of four forms (all serial below the module's
// cutoff):
//   spin   the caller and T - 1 helpers that spin between batches, each casting one of T equal
//          runs of consecutive rays: the cost of a batch is the casting alone, without any wake-up;
//   share  the same team, each member taking the next block of rays (the module's block size)
//          from a shared counter until none is left: no wake-up, and no member waits for the
//          slowest run;
//   core   the module's own threading: the Lidar's worker pool (spinning a while after a batch,
//          then asleep) and its cut into shared blocks, with this bare query as the body;
//   pool   T workers that sleep on a condition variable between batches and get one queued job per
//          run, woken one by one, the caller sleeping until the last run is done: the shape of a
//          pool that wakes a sleeping worker per run of rays.
//
// Usage:
//   limit_harness MESH_DIR --serve
//       reads commands from standard input, one per line, and answers each with one JSON line:
//         rays NAME ORIGINS.npy DIRS.npy     load a ray set
//         cast NAME FORM T INNER REPS [cold]  REPS repetitions of INNER back-to-back batches
//                                            (FORM spin, share, core or pool; cold: each after
//                                            a pause, the team's wake-up timed)
//         build REPS                         time scene construction, raw and through a Lidar
//         dump NAME T.npy PRIM.npy           the distances and triangles of NAME's last cast
//         streams NAME REPS                  the kernel's streams and packets against single rays
//         quit
//   limit_harness MESH_DIR ORIGINS.npy DIRS.npy [T [REPS [INNER]]]
//       one report: construction and both forms, as one JSON object.
// MESH_DIR holds vertices.npy (N x 3 float32), indices.npy (M x 3 uint32) and prim_obj_ids.npy
// (M int32). Times are seconds per batch: best and median over the repetitions, and every one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <pthread.h>
#include <sched.h>

#include "bench/npy.h"
#include "kernel/embree.h"
#include "lidar/lidar.h"
#include "runtime/batch.h"
#include "runtime/worker_pool.h"
#include "scan/ray_record.h"
#include "scan/scan.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// ---------------------------------------------------------------------------------------------
// Inputs

struct Mesh {
    bench::NpyArray<float> vertices;
    bench::NpyArray<uint32_t> indices;
    bench::NpyArray<int32_t> prim_obj_ids;

    static Mesh load(const std::string& dir) {
        Mesh mesh;
        mesh.vertices = bench::read_npy<float>(dir + "/vertices.npy");
        mesh.indices = bench::read_npy<uint32_t>(dir + "/indices.npy");
        mesh.prim_obj_ids = bench::read_npy<int32_t>(dir + "/prim_obj_ids.npy");
        return mesh;
    }

    std::size_t vertex_count() const { return vertices.data.size() / 3; }
    std::size_t triangle_count() const { return indices.data.size() / 3; }

    korvex::MeshArrays arrays() const {
        korvex::MeshArrays arrays;
        arrays.vertices = {vertices.data.data(), vertices.shape, {12, 4}};
        arrays.indices = {indices.data.data(), indices.shape, {12, 4}};
        arrays.prim_obj_ids = {prim_obj_ids.data.data(), prim_obj_ids.shape, {4}};
        return arrays;
    }
};

// A batch of rays and the two outputs of its last cast.
struct RaySet {
    bench::NpyArray<float> origins;
    bench::NpyArray<float> dirs;
    std::vector<float> t;
    std::vector<uint32_t> prim;

    std::size_t count() const { return origins.data.size() / 3; }

    static RaySet load(const std::string& origins_path, const std::string& dirs_path) {
        RaySet rays;
        rays.origins = bench::read_npy<float>(origins_path);
        rays.dirs = bench::read_npy<float>(dirs_path);
        if (rays.origins.data.size() % 3 != 0 ||
            rays.origins.data.size() != rays.dirs.data.size()) {
            throw std::runtime_error("origins and dirs must both be R x 3");
        }
        rays.t.assign(rays.count(), 0.0f);
        rays.prim.assign(rays.count(), 0);
        return rays;
    }

    std::size_t hits() const {
        return static_cast<std::size_t>(std::count_if(
            prim.begin(), prim.end(), [](uint32_t p) { return p != RTC_INVALID_GEOMETRY_ID; }));
    }
};

// ---------------------------------------------------------------------------------------------
// The per-ray loop: what no scan can beat.

void cast_range(RTCScene scene, RaySet& rays, std::size_t begin, std::size_t end) {
    const float* origins = rays.origins.data.data();
    const float* dirs = rays.dirs.data.data();
    korvex::kernel::IntersectArguments args;
    korvex::kernel::init_intersect_arguments(args);
    for (std::size_t i = begin; i < end; ++i) {
        RTCRayHit rayhit;
        korvex::fill_ray(rayhit, origins + 3 * i, dirs + 3 * i);
        korvex::kernel::intersect1(scene, rayhit, args);
        const bool hit = rayhit.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        rays.t[i] = hit ? rayhit.ray.tfar : std::numeric_limits<float>::infinity();
        rays.prim[i] = hit ? rayhit.hit.primID : RTC_INVALID_GEOMETRY_ID;
    }
}

// The module's cut of a batch: at most one run per thread, serial below its cutoff or with one
// thread.
struct Chunking {
    std::size_t chunk_count = 1;
    std::size_t chunk_size = 0;

    Chunking(std::size_t ray_count, std::size_t threads) {
        const std::size_t n = std::min(std::max<std::size_t>(ray_count, 1), threads);
        if (n > 1 && ray_count >= korvex::parallel_min_rays) chunk_count = n;
        chunk_size = (ray_count + chunk_count - 1) / chunk_count;
    }

    std::size_t begin(std::size_t k, std::size_t ray_count) const {
        return std::min(k * chunk_size, ray_count);
    }
    std::size_t end(std::size_t k, std::size_t ray_count) const {
        return std::min(begin(k, ray_count) + chunk_size, ray_count);
    }
};

// ---------------------------------------------------------------------------------------------
// Form 1: a team that spins between batches. Between commands the helpers are parked on a
// condition variable, so a resident harness burns no CPU while the driver times something else.
// Each member is pinned to a CPU of its own while it spins: unpinned spinners that the scheduler
// first puts two to a CPU share it in time slices until load balancing spreads them, which costs
// a fresh team milliseconds per batch.

// Pins the calling thread to one CPU; returns its previous CPU set.
cpu_set_t pin_to(int cpu) {
    cpu_set_t before;
    CPU_ZERO(&before);
    pthread_getaffinity_np(pthread_self(), sizeof(before), &before);
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    pthread_setaffinity_np(pthread_self(), sizeof(only), &only);
    return before;
}

class SpinTeam {
  public:
    explicit SpinTeam(std::size_t threads)
        : threads_(threads), cpus_(korvex::calling_thread_cpus()) {
        // With fewer CPUs than members, pinning would stack spinners; the team then goes unpinned.
        if (cpus_.size() < threads) cpus_.clear();
        for (std::size_t k = 1; k < threads; ++k) helpers_.emplace_back([this, k] { help(k); });
    }

    ~SpinTeam() {
        {
            std::lock_guard<std::mutex> lock(park_lock_);
            stop_ = true;
        }
        park_signal_.notify_all();
        for (std::thread& helper : helpers_) helper.join();
    }

    SpinTeam(const SpinTeam&) = delete;
    SpinTeam& operator=(const SpinTeam&) = delete;

    // Wakes the helpers into their spin loop for the batches that follow.
    void activate() {
        if (!cpus_.empty()) caller_cpus_ = pin_to(cpus_[0]);
        {
            std::lock_guard<std::mutex> lock(park_lock_);
            active_.store(true, std::memory_order_release);
        }
        park_signal_.notify_all();
        while (spinning_.load(std::memory_order_acquire) != helpers_.size()) cpu_relax();
    }

    // Sends the helpers back to sleep; returns once none is spinning any more.
    void park() {
        {
            std::lock_guard<std::mutex> lock(park_lock_);
            active_.store(false, std::memory_order_release);
        }
        generation_.fetch_add(1, std::memory_order_release);
        while (spinning_.load(std::memory_order_acquire) != 0) cpu_relax();
        if (!cpus_.empty()) {
            pthread_setaffinity_np(pthread_self(), sizeof(caller_cpus_), &caller_cpus_);
        }
    }

    // Shared: every member takes blocks of rays from one counter instead of casting its run.
    void cast(RTCScene scene, RaySet& rays, bool shared) {
        const Chunking chunking(rays.count(), threads_);
        if (chunking.chunk_count == 1) {
            cast_range(scene, rays, 0, rays.count());
            return;
        }
        scene_ = scene;
        rays_ = &rays;
        chunking_ = chunking;
        shared_ = shared;
        block_ = korvex::block_rays(rays.count(), threads_);
        next_block_.store(0, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        cast_share(0);
        while (done_.load(std::memory_order_acquire) != helpers_.size()) cpu_relax();
    }

  private:
    void help(std::size_t k) {
        if (!cpus_.empty()) pin_to(cpus_[k]);
        for (;;) {
            uint64_t seen;
            {
                std::unique_lock<std::mutex> lock(park_lock_);
                park_signal_.wait(lock, [this] { return stop_ || active_.load(); });
                if (stop_) return;
                seen = generation_.load(std::memory_order_acquire);
            }
            spinning_.fetch_add(1, std::memory_order_acq_rel);
            for (;;) {
                uint64_t now = generation_.load(std::memory_order_acquire);
                while (now == seen) {
                    cpu_relax();
                    now = generation_.load(std::memory_order_acquire);
                }
                seen = now;
                // park() bumps the generation too, after clearing the flag.
                if (!active_.load(std::memory_order_acquire)) break;
                cast_share(k);
                done_.fetch_add(1, std::memory_order_acq_rel);
            }
            spinning_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    void cast_share(std::size_t k) {
        const std::size_t count = rays_->count();
        if (!shared_) {
            if (k < chunking_.chunk_count) {
                cast_range(scene_, *rays_, chunking_.begin(k, count), chunking_.end(k, count));
            }
            return;
        }
        for (;;) {
            const std::size_t begin = next_block_.fetch_add(1, std::memory_order_relaxed) * block_;
            if (begin >= count) return;
            cast_range(scene_, *rays_, begin, std::min(begin + block_, count));
        }
    }

    std::size_t threads_;
    std::vector<int> cpus_;
    cpu_set_t caller_cpus_;
    std::vector<std::thread> helpers_;
    std::mutex park_lock_;
    std::condition_variable park_signal_;
    std::atomic<bool> active_{false};
    bool stop_ = false;
    std::atomic<std::size_t> spinning_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<std::size_t> done_{0};
    // The current batch: written by the caller before it bumps the generation, read by helpers
    // after they see the new generation.
    RTCScene scene_ = nullptr;
    RaySet* rays_ = nullptr;
    Chunking chunking_{0, 1};
    bool shared_ = false;
    std::size_t block_ = 1;
    std::atomic<std::size_t> next_block_{0};
};

// ---------------------------------------------------------------------------------------------
// Form 2: workers that sleep between batches, one queued job per run and one wake-up per job.

class SleepPool {
  public:
    explicit SleepPool(std::size_t threads) {
        for (std::size_t k = 0; k < threads; ++k) workers_.emplace_back([this] { work(); });
        threads_ = threads;
    }

    ~SleepPool() {
        {
            std::lock_guard<std::mutex> lock(queue_lock_);
            stop_ = true;
        }
        queue_signal_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    SleepPool(const SleepPool&) = delete;
    SleepPool& operator=(const SleepPool&) = delete;

    void cast(RTCScene scene, RaySet& rays) {
        const std::size_t count = rays.count();
        const Chunking chunking(count, threads_);
        if (chunking.chunk_count == 1) {
            cast_range(scene, rays, 0, count);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(done_lock_);
            pending_ = chunking.chunk_count;
        }
        for (std::size_t k = 0; k < chunking.chunk_count; ++k) {
            {
                std::lock_guard<std::mutex> lock(queue_lock_);
                queue_.push_back({scene, &rays, chunking.begin(k, count), chunking.end(k, count)});
            }
            queue_signal_.notify_one();
        }
        std::unique_lock<std::mutex> lock(done_lock_);
        done_signal_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    struct Run {
        RTCScene scene;
        RaySet* rays;
        std::size_t begin;
        std::size_t end;
    };

    void work() {
        for (;;) {
            Run run;
            {
                std::unique_lock<std::mutex> lock(queue_lock_);
                queue_signal_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                run = queue_.front();
                queue_.pop_front();
            }
            cast_range(run.scene, *run.rays, run.begin, run.end);
            bool last;
            {
                std::lock_guard<std::mutex> lock(done_lock_);
                last = --pending_ == 0;
            }
            if (last) done_signal_.notify_one();
        }
    }

    std::size_t threads_ = 0;
    std::vector<std::thread> workers_;
    std::deque<Run> queue_;
    std::mutex queue_lock_;
    std::condition_variable queue_signal_;
    bool stop_ = false;
    std::mutex done_lock_;
    std::condition_variable done_signal_;
    std::size_t pending_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The kernel's ray streams and packets, against the single-ray query: whether they give the same
// bits, and how fast they are, on one thread. Kept out of the module unless both hold.

#if KORVEX_EMBREE_MAJOR < 4
constexpr std::size_t stream_block = 256;

void stream_range(RTCScene scene, const RaySet& rays, std::size_t begin, std::size_t end,
                  bool coherent, std::vector<float>& t, std::vector<uint32_t>& prim) {
    const float* origins = rays.origins.data.data();
    const float* dirs = rays.dirs.data.data();
    std::vector<RTCRayHit> block(stream_block);
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    if (coherent) context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    for (std::size_t first = begin; first < end; first += stream_block) {
        const std::size_t n = std::min(stream_block, end - first);
        for (std::size_t j = 0; j < n; ++j) {
            korvex::fill_ray(block[j], origins + 3 * (first + j), dirs + 3 * (first + j));
        }
        rtcIntersect1M(scene, &context, block.data(), static_cast<unsigned>(n), sizeof(RTCRayHit));
        for (std::size_t j = 0; j < n; ++j) {
            const bool hit = block[j].hit.geomID != RTC_INVALID_GEOMETRY_ID;
            t[first + j] = hit ? block[j].ray.tfar : std::numeric_limits<float>::infinity();
            prim[first + j] = hit ? block[j].hit.primID : RTC_INVALID_GEOMETRY_ID;
        }
    }
}

void packet_range(RTCScene scene, const RaySet& rays, std::vector<float>& t,
                  std::vector<uint32_t>& prim) {
    const float* o = rays.origins.data.data();
    const float* d = rays.dirs.data.data();
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    for (std::size_t first = 0; first < rays.count(); first += 16) {
        alignas(64) int valid[16];
        alignas(64) RTCRayHit16 packet;
        for (std::size_t j = 0; j < 16; ++j) {
            const std::size_t i = std::min(first + j, rays.count() - 1);
            valid[j] = first + j < rays.count() ? -1 : 0;
            packet.ray.org_x[j] = o[3 * i];
            packet.ray.org_y[j] = o[3 * i + 1];
            packet.ray.org_z[j] = o[3 * i + 2];
            packet.ray.dir_x[j] = d[3 * i];
            packet.ray.dir_y[j] = d[3 * i + 1];
            packet.ray.dir_z[j] = d[3 * i + 2];
            packet.ray.tnear[j] = korvex::ray_tnear;
            packet.ray.tfar[j] = korvex::ray_tfar;
            packet.ray.time[j] = 0.0f;
            packet.ray.mask[j] = 0xFFFFFFFFu;
            packet.ray.id[j] = 0;
            packet.ray.flags[j] = 0;
            packet.hit.geomID[j] = RTC_INVALID_GEOMETRY_ID;
            packet.hit.primID[j] = RTC_INVALID_GEOMETRY_ID;
        }
        rtcIntersect16(valid, scene, &context, &packet);
        for (std::size_t j = 0; j < 16 && first + j < rays.count(); ++j) {
            const bool hit = packet.hit.geomID[j] != RTC_INVALID_GEOMETRY_ID;
            t[first + j] = hit ? packet.ray.tfar[j] : std::numeric_limits<float>::infinity();
            prim[first + j] = hit ? packet.hit.primID[j] : RTC_INVALID_GEOMETRY_ID;
        }
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// Scene construction with the kernel calls a Lidar makes, and nothing else. The scene flags are
// read from the Lidar's own scene, so the two builds stay alike when the Lidar's mode changes.

void fill(RTCGeometry geometry, RTCBufferType type, RTCFormat format, const void* rows,
          std::size_t count) {
    void* buffer = rtcSetNewGeometryBuffer(geometry, type, 0, format, 12, count);
    if (count != 0 && buffer == nullptr) throw std::runtime_error("no geometry buffer");
    if (count != 0) std::memcpy(buffer, rows, count * 12);
}

struct BuildTimes {
    double device = 0;
    double scene = 0;
};

BuildTimes build_raw_scene(const Mesh& mesh, RTCSceneFlags flags) {
    BuildTimes times;
    const Clock::time_point start = Clock::now();
    korvex::kernel::Device device = korvex::kernel::new_device();
    times.device = seconds_since(start);

    const Clock::time_point scene_start = Clock::now();
    korvex::kernel::SceneHandle scene(rtcNewScene(device.get()));
    rtcSetSceneFlags(scene.get(), flags);
    korvex::kernel::GeometryHandle geometry(
        rtcNewGeometry(device.get(), RTC_GEOMETRY_TYPE_TRIANGLE));
    fill(geometry.get(), RTC_BUFFER_TYPE_VERTEX, RTC_FORMAT_FLOAT3, mesh.vertices.data.data(),
         mesh.vertex_count());
    fill(geometry.get(), RTC_BUFFER_TYPE_INDEX, RTC_FORMAT_UINT3, mesh.indices.data.data(),
         mesh.triangle_count());
    rtcSetGeometryUserData(geometry.get(), const_cast<int32_t*>(mesh.prim_obj_ids.data.data()));
    rtcCommitGeometry(geometry.get());
    rtcAttachGeometry(scene.get(), geometry.get());
    geometry.reset();
    rtcCommitScene(scene.get());
    times.scene = seconds_since(scene_start);
    device.errors->throw_if_failed("building the harness scene");
    scene.reset();
    device.reset();
    return times;
}

// ---------------------------------------------------------------------------------------------
// Reporting

struct Samples {
    std::vector<double> values;

    double best() const { return *std::min_element(values.begin(), values.end()); }
    double median() const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    }

    std::string json() const {
        std::ostringstream out;
        out.precision(9);
        out << "{\"best\": " << best() << ", \"median\": " << median() << ", \"times\": [";
        for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
        out << "]}";
        return out.str();
    }
};

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// The harness: one mesh, its Lidar, loaded ray sets and the thread teams, kept across commands.

class Harness {
  public:
    explicit Harness(const std::string& mesh_dir)
        : mesh_(Mesh::load(mesh_dir)), lidar_(std::make_unique<korvex::Lidar>(mesh_.arrays())) {}

    void load_rays(const std::string& name, const std::string& origins, const std::string& dirs) {
        ray_sets_[name] = std::make_unique<RaySet>(RaySet::load(origins, dirs));
    }

    RaySet& rays(const std::string& name) {
        auto found = ray_sets_.find(name);
        if (found == ray_sets_.end()) throw std::runtime_error("no ray set named " + name);
        return *found->second;
    }

    // Each repetition times `inner` batches back to back and keeps their mean. A cold cast is
    // one after an idle pause: a spinning team is parked then, so waking it is part of the time.
    Samples cast(const std::string& name, const std::string& form, std::size_t threads,
                 std::size_t inner, std::size_t reps, bool cold = false) {
        RaySet& set = rays(name);
        RTCScene scene = lidar_->scene.get();
        Samples samples;
        if ((form == "spin" || form == "share") && cold) {
            SpinTeam& team = spin_team(threads);
            for (std::size_t r = 0; r < reps; ++r) {
                const Clock::time_point start = Clock::now();
                team.activate();
                for (std::size_t i = 0; i < inner; ++i) team.cast(scene, set, form == "share");
                samples.values.push_back(seconds_since(start) / static_cast<double>(inner));
                team.park();
            }
        } else if (form == "spin" || form == "share") {
            SpinTeam& team = spin_team(threads);
            team.activate();
            for (std::size_t r = 0; r < reps; ++r) {
                const Clock::time_point start = Clock::now();
                for (std::size_t i = 0; i < inner; ++i) team.cast(scene, set, form == "share");
                samples.values.push_back(seconds_since(start) / static_cast<double>(inner));
            }
            team.park();
        } else if (form == "core") {
            // The module's own threading: the Lidar's pool and its cut of a batch into shared
            // blocks, with the bare query for a body. Its pool has the thread count the process
            // started with.
            korvex::Lidar& lidar = *lidar_;
            const korvex::BatchRunner batches = lidar.batches();
            const std::size_t pool_threads = batches.threads();
            if (threads != pool_threads) {
                throw std::runtime_error("the core form runs on the Lidar's " +
                                         std::to_string(pool_threads) + " threads");
            }
            const auto body = [scene, &set](std::size_t begin, std::size_t end,
                                            korvex::LocalCounts&) {
                cast_range(scene, set, begin, end);
            };
            for (std::size_t r = 0; r < reps; ++r) {
                const Clock::time_point start = Clock::now();
                for (std::size_t i = 0; i < inner; ++i)
                    korvex::run_batch(batches, set.count(), body);
                samples.values.push_back(seconds_since(start) / static_cast<double>(inner));
            }
        } else if (form == "pool") {
            SleepPool& pool = sleep_pool(threads);
            for (std::size_t r = 0; r < reps; ++r) {
                const Clock::time_point start = Clock::now();
                for (std::size_t i = 0; i < inner; ++i) pool.cast(scene, set);
                samples.values.push_back(seconds_since(start) / static_cast<double>(inner));
            }
        } else {
            throw std::runtime_error("unknown form " + form + " (spin, share, core or pool)");
        }
        return samples;
    }

    std::string cast_json(const std::string& name, const std::string& form, std::size_t threads,
                          std::size_t inner, std::size_t reps, bool cold = false) {
        const Samples samples = cast(name, form, threads, inner, reps, cold);
        const RaySet& set = rays(name);
        std::ostringstream out;
        out << "{\"form\": " << quoted(form) << ", \"threads\": " << threads
            << ", \"rays\": " << set.count() << ", \"inner\": " << inner
            << ", \"hits\": " << set.hits() << ", \"seconds\": " << samples.json() << "}";
        return out.str();
    }

    std::string build_json(std::size_t reps) {
        Samples device, scene, raw, lidar;
        for (std::size_t r = 0; r < reps; ++r) {
            const BuildTimes times = build_raw_scene(mesh_, rtcGetSceneFlags(lidar_->scene.get()));
            device.values.push_back(times.device);
            scene.values.push_back(times.scene);
            raw.values.push_back(times.device + times.scene);
            const Clock::time_point start = Clock::now();
            auto built = std::make_unique<korvex::Lidar>(mesh_.arrays());
            lidar.values.push_back(seconds_since(start));
        }
        std::ostringstream out;
        out << "{\"triangles\": " << mesh_.triangle_count() << ", \"raw\": " << raw.json()
            << ", \"device\": " << device.json() << ", \"scene\": " << scene.json()
            << ", \"lidar\": " << lidar.json() << "}";
        return out.str();
    }

    // Each query form against the single-ray loop on one thread: rays whose distance and triangle
    // are bit for bit the same, and seconds per batch (best of `reps`).
    std::string streams_json(const std::string& name, std::size_t reps) {
        RaySet& set = rays(name);
        RTCScene scene = lidar_->scene.get();
        std::ostringstream out;
        out.precision(9);
        Samples single;
        for (std::size_t r = 0; r < reps; ++r) {
            const Clock::time_point start = Clock::now();
            cast_range(scene, set, 0, set.count());
            single.values.push_back(seconds_since(start));
        }
        out << "{\"rays\": " << set.count() << ", \"single\": " << single.json();
#if KORVEX_EMBREE_MAJOR < 4
        std::vector<float> t(set.count());
        std::vector<uint32_t> prim(set.count());
        const auto report = [&](const char* form, const std::function<void()>& cast) {
            Samples samples;
            for (std::size_t r = 0; r < reps; ++r) {
                const Clock::time_point start = Clock::now();
                cast();
                samples.values.push_back(seconds_since(start));
            }
            std::size_t same = 0;
            for (std::size_t i = 0; i < set.count(); ++i) {
                same += std::memcmp(&t[i], &set.t[i], sizeof(float)) == 0 && prim[i] == set.prim[i];
            }
            out << ", \"" << form << "\": {\"identical\": " << same
                << ", \"seconds\": " << samples.json() << "}";
        };
        report("stream_incoherent",
               [&] { stream_range(scene, set, 0, set.count(), false, t, prim); });
        report("stream_coherent", [&] { stream_range(scene, set, 0, set.count(), true, t, prim); });
        report("packet16", [&] { packet_range(scene, set, t, prim); });
#endif
        out << "}";
        return out.str();
    }

    void dump(const std::string& name, const std::string& t_path, const std::string& prim_path) {
        const RaySet& set = rays(name);
        bench::write_npy(t_path, set.t);
        bench::write_npy(prim_path, set.prim);
    }

  private:
    SpinTeam& spin_team(std::size_t threads) {
        auto& team = spin_teams_[threads];
        if (!team) team = std::make_unique<SpinTeam>(threads);
        return *team;
    }

    SleepPool& sleep_pool(std::size_t threads) {
        auto& pool = sleep_pools_[threads];
        if (!pool) pool = std::make_unique<SleepPool>(threads);
        return *pool;
    }

    Mesh mesh_;
    std::unique_ptr<korvex::Lidar> lidar_;
    std::map<std::string, std::unique_ptr<RaySet>> ray_sets_;
    std::map<std::size_t, std::unique_ptr<SpinTeam>> spin_teams_;
    std::map<std::size_t, std::unique_ptr<SleepPool>> sleep_pools_;
};

std::size_t positive(const std::string& text, const char* what) {
    const long long value = std::stoll(text);
    if (value < 1) throw std::runtime_error(std::string(what) + " must be at least 1");
    return static_cast<std::size_t>(value);
}

std::string answer(Harness& harness, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "rays") {
        std::string name, origins, dirs;
        in >> name >> origins >> dirs;
        harness.load_rays(name, origins, dirs);
        return "{\"rays\": " + std::to_string(harness.rays(name).count()) + "}";
    }
    if (command == "cast") {
        std::string name, form, threads, inner, reps, when;
        in >> name >> form >> threads >> inner >> reps >> when;
        if (!when.empty() && when != "cold") throw std::runtime_error("unknown option " + when);
        return harness.cast_json(name, form, positive(threads, "T"), positive(inner, "INNER"),
                                 positive(reps, "REPS"), when == "cold");
    }
    if (command == "build") {
        std::string reps;
        in >> reps;
        return harness.build_json(positive(reps, "REPS"));
    }
    if (command == "streams") {
        std::string name, reps;
        in >> name >> reps;
        return harness.streams_json(name, positive(reps, "REPS"));
    }
    if (command == "dump") {
        std::string name, t_path, prim_path;
        in >> name >> t_path >> prim_path;
        harness.dump(name, t_path, prim_path);
        return "{\"dumped\": " + quoted(name) + "}";
    }
    throw std::runtime_error("unknown command " + quoted(command));
}

int serve(Harness& harness) {
    std::cout << "{\"ready\": true}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        if (line == "quit") break;
        try {
            std::cout << answer(harness, line) << std::endl;
        } catch (const std::exception& failure) {
            std::cout << "{\"error\": " << quoted(failure.what()) << "}" << std::endl;
        }
    }
    return 0;
}

int report(Harness& harness, const std::vector<std::string>& args) {
    harness.load_rays("rays", args[1], args[2]);
    const std::size_t threads =
        args.size() > 3 ? positive(args[3], "T") : korvex::default_thread_count();
    const std::size_t reps = args.size() > 4 ? positive(args[4], "REPS") : 5;
    const std::size_t inner = args.size() > 5 ? positive(args[5], "INNER") : 1;
    harness.cast("rays", "spin", threads, 1, 1);  // warm-up: first touches of the scene
    std::cout << "{\"build\": " << harness.build_json(reps)
              << ",\n \"spin\": " << harness.cast_json("rays", "spin", threads, inner, reps)
              << ",\n \"pool\": " << harness.cast_json("rays", "pool", threads, inner, reps) << "}"
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool serving = args.size() == 2 && args[1] == "--serve";
    if (!serving && (args.size() < 3 || args.size() > 6)) {
        std::cerr << "usage: limit_harness MESH_DIR --serve\n"
                     "       limit_harness MESH_DIR ORIGINS.npy DIRS.npy [T [REPS [INNER]]]\n";
        return 2;
    }
    try {
        Harness harness(args[0]);
        return serving ? serve(harness) : report(harness, args);
    } catch (const std::exception& failure) {
        std::cerr << "limit_harness: " << failure.what() << "\n";
        return 1;
    }
}
