// Faults during a scan: a block of rays that fails part-way, every block failing, and the result
// buffer that cannot be allocated on the calling thread. The scan must raise only once every block
// has finished, lose no thread, and leave a Lidar that scans as before. And
// faults while a setter brings the label cache up to date, which must leave the cache to the next
// scan.
//
// A block fails at a ray whose object has a stored resolution error: the label cache resolves
// every object when the configuration is loaded, and a search that fails is raised by every hit on
// that object. Allocations fail through the replaceable global operator new of this executable. It
// is inert unless a FaultInjection is alive; then it fails chosen allocations with std::bad_alloc.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "labels/rule_matching.h"
#include "runtime/batch.h"
#include "runtime/scan_stats.h"
#include "scan/scan.h"
#include "test_support.h"

namespace {

enum class FaultTarget { none, workers, calling_thread };

std::atomic<FaultTarget> fault_target{FaultTarget::none};
std::atomic<bool> fail_every_allocation{false};
// Allocations on the target threads that still succeed before the single injected fault.
std::atomic<long> allocations_before_fault{0};
std::atomic<bool> fault_injected{false};
std::atomic<std::thread::id> calling_thread;

bool should_fail() {
    const FaultTarget target = fault_target.load();
    if (target == FaultTarget::none) return false;
    const bool on_calling_thread = std::this_thread::get_id() == calling_thread;
    if ((target == FaultTarget::workers) == on_calling_thread) return false;
    if (fail_every_allocation) {
        fault_injected = true;
        return true;
    }
    // Only the allocation that finds the count at 0 fails; the count goes negative after it.
    if (allocations_before_fault.fetch_sub(1) != 0) return false;
    fault_injected = true;
    return true;
}

}  // namespace

void* operator new(std::size_t size) {
    if (should_fail()) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

// The pair is malloc and free underneath, which the compiler cannot see through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace korvex {
namespace {

using testing::load_rules;
using testing::load_tree;
using testing::Mesh;
using testing::rows_view;
using testing::RuleBuilder;
using testing::semantic_object;

constexpr int grid_cells = 100;
constexpr std::size_t worker_count = 4;
constexpr std::size_t ray_count = 2 * grid_cells * grid_cells;
constexpr int32_t rule_label = 5;

constexpr long every_allocation = -1;

// Arms the injector for its lifetime: `before_fault` allocations on the target threads succeed and
// the next one fails, or every one fails.
class FaultInjection {
  public:
    FaultInjection(FaultTarget target, long before_fault) {
        calling_thread = std::this_thread::get_id();
        fault_injected = false;
        fail_every_allocation = before_fault == every_allocation;
        allocations_before_fault = before_fault;
        fault_target = target;
    }
    ~FaultInjection() { fault_target = FaultTarget::none; }
    FaultInjection(const FaultInjection&) = delete;
    FaultInjection& operator=(const FaultInjection&) = delete;
};

// Triangle i belongs to object i, a "Street" without a class; the objects that `fails` picks hang
// below one more object whose name is too long to search. The rule's exclusion pattern is searched
// in every name of the chain, so every object is labelled through pattern searches and the picked
// ones fail.
void load_streets(Lidar& lidar, const std::function<bool(std::size_t)>& fails) {
    const auto count = static_cast<std::size_t>(lidar.tri_count);
    const std::string long_name(max_searched_name_length + 1, 'L');
    std::vector<SemanticObject> objects;
    for (std::size_t i = 0; i < count; ++i) {
        objects.push_back(semantic_object("Street", fails(i) ? long_name : ""));
    }
    objects.push_back(semantic_object(long_name));
    load_tree(lidar, std::move(objects));
}

bool none_fails(std::size_t) { return false; }

std::unique_ptr<Lidar> street_lidar(std::size_t thread_count,
                                    const std::function<bool(std::size_t)>& fails = none_fails) {
    Mesh mesh = testing::grid_mesh(grid_cells, grid_cells, [](int, int) { return 0; });
    std::iota(mesh.object_ids.begin(), mesh.object_ids.end(), 0);
    auto lidar = std::make_unique<Lidar>(mesh.arrays(), thread_count);
    load_rules(*lidar, {RuleBuilder(rule_label).parents({"Street"}).excludes({"Road"})});
    load_streets(*lidar, fails);
    return lidar;
}

// How the rays reach their triangles: each straight down from above it, or all from one point
// high above the grid's middle, which the scans cast in runs of the kernel's ray stream.
enum class Layout { straight_down, from_one_origin };

std::string layout_name(Layout layout) {
    return layout == Layout::straight_down ? "straight_down" : "from_one_origin";
}

// Ray i ends on the inside of triangle i: the lower right half of a cell for an even i, the upper
// left half for an odd one. The views are made once, so that scanning allocates nothing before the
// scan itself does.
struct Rays {
    std::vector<float> origins;
    std::vector<float> dirs;
    ArrayView<float> origin_view;
    ArrayView<float> dir_view;

    explicit Rays(Layout layout = Layout::straight_down) {
        const float middle = 0.5f * static_cast<float>(grid_cells);
        for (std::size_t i = 0; i < ray_count; ++i) {
            const std::size_t cell = i / 2;
            const float x = static_cast<float>(cell % grid_cells) + (i % 2 == 0 ? 0.7f : 0.3f);
            const float y = static_cast<float>(cell / grid_cells) + (i % 2 == 0 ? 0.3f : 0.7f);
            if (layout == Layout::straight_down) {
                origins.insert(origins.end(), {x, y, 3.0f});
                dirs.insert(dirs.end(), {0.0f, 0.0f, -1.0f});
            } else {
                origins.insert(origins.end(), {middle, middle, 300.0f});
                dirs.insert(dirs.end(), {x - middle, y - middle, -300.0f});
            }
        }
        origin_view = rows_view(origins, 3);
        dir_view = rows_view(dirs, 3);
    }
};

std::shared_ptr<ResultBuffer> scan(Lidar& lidar, const Rays& rays) {
    return scan_with_info(lidar.scan_target(), rays.origin_view, rays.dir_view);
}

bool row_written(const ResultBuffer& rows, std::size_t i) { return !std::isnan(rows[5 * i]); }

std::size_t process_thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The rows and counts that a healthy scan of the same rays gives.
struct Reference {
    std::vector<float> rows;
    StatsSnapshot stats;
};

Reference reference_scan(const Rays& rays) {
    auto lidar = street_lidar(1);
    const auto rows = scan(*lidar, rays);
    Reference reference{std::vector<float>(rows->begin(), rows->end()), {}};
    reference.stats = read_stats(lidar->stats);
    return reference;
}

void expect_scans_like(Lidar& lidar, const Rays& rays, const Reference& reference) {
    reset_stats(lidar.stats);
    const auto rows = scan(lidar, rays);
    ASSERT_EQ(rows->size(), reference.rows.size());
    EXPECT_EQ(std::memcmp(rows->data(), reference.rows.data(), rows->size() * sizeof(float)), 0);
    const StatsSnapshot stats = read_stats(lidar.stats);
    EXPECT_EQ(stats.counters, reference.stats.counters);
    EXPECT_EQ(stats.label_hist, reference.stats.label_hist);
}

// The rays one thread takes at a time from the test's batch.
std::size_t test_block_size() { return block_rays(ray_count, worker_count); }

class BlockFaultTest
    : public ::testing::TestWithParam<std::tuple<std::size_t /*failing ray*/, Layout>> {};

TEST_P(BlockFaultTest, ScanRaisesAfterEveryOtherBlockHasFinished) {
    const auto [failing_ray, layout] = GetParam();
    const Rays rays(layout);
    const Reference reference = reference_scan(rays);
    auto lidar =
        street_lidar(worker_count, [failing_ray](std::size_t i) { return i == failing_ray; });
    const std::size_t threads_before = process_thread_count();

    EXPECT_THROW(scan(*lidar, rays), std::runtime_error);

    // Read at once: had the scan returned before the other blocks were done, their rows and counts
    // would still be missing. The failing block stops at its failing ray: written rows, then not.
    const ResultBuffer& rows = *lidar->result_buffer;
    ASSERT_EQ(rows.size(), 5 * ray_count);
    const std::size_t size = test_block_size();
    std::size_t failed_blocks = 0;
    std::size_t written = 0;
    for (std::size_t begin = 0; begin < ray_count; begin += size) {
        const std::size_t block_end = std::min(begin + size, ray_count);
        std::size_t end = begin;
        while (end < block_end && row_written(rows, end)) ++end;
        written += end - begin;
        if (end == block_end) continue;
        ++failed_blocks;
        EXPECT_EQ(end, failing_ray);
        for (std::size_t i = end; i < block_end; ++i) {
            ASSERT_FALSE(row_written(rows, i)) << "row " << i << " after the failing ray " << end;
        }
    }
    EXPECT_EQ(failed_blocks, 1u);
    const StatsSnapshot stats = read_stats(lidar->stats);
    EXPECT_EQ(static_cast<std::size_t>(stats.counters[total_hits]), written);
    EXPECT_EQ(static_cast<std::size_t>(stats.counters[regex_match]), written);
    EXPECT_EQ(static_cast<std::size_t>(stats.label_hist[rule_label]), written);

    EXPECT_EQ(process_thread_count(), threads_before);
    load_streets(*lidar, none_fails);
    expect_scans_like(*lidar, rays, reference);
}

// The first ray of the batch, and one in the middle of a later block (and of a stream run).
INSTANTIATE_TEST_SUITE_P(FirstAndLaterRay, BlockFaultTest,
                         ::testing::Combine(::testing::Values<std::size_t>(0, 6000 + 29),
                                            ::testing::Values(Layout::straight_down,
                                                              Layout::from_one_origin)),
                         [](const ::testing::TestParamInfo<BlockFaultTest::ParamType>& info) {
                             return "at_ray_" + std::to_string(std::get<0>(info.param)) + "_" +
                                    layout_name(std::get<1>(info.param));
                         });

class EveryBlockFaultTest : public ::testing::TestWithParam<Layout> {};

TEST_P(EveryBlockFaultTest, EveryBlockFailingLeavesAWorkingPool) {
    const Rays rays(GetParam());
    const Reference reference = reference_scan(rays);
    auto lidar = street_lidar(worker_count);
    const std::size_t threads_before = process_thread_count();
    const std::size_t size = test_block_size();

    for (const std::size_t failing_ray : {std::size_t{0}, size / 2}) {
        // Each block fails at its first ray, or half-way through.
        load_streets(*lidar,
                     [failing_ray, size](std::size_t i) { return i % size == failing_ray; });
        reset_stats(lidar->stats);
        EXPECT_THROW(scan(*lidar, rays), std::runtime_error);
        std::size_t written = 0;
        for (std::size_t i = 0; i < ray_count; ++i) {
            const bool expected = i % size < failing_ray;
            ASSERT_EQ(row_written(*lidar->result_buffer, i), expected) << "row " << i;
            written += expected ? 1 : 0;
        }
        EXPECT_EQ(static_cast<std::size_t>(read_stats(lidar->stats).counters[total_hits]), written);
    }

    EXPECT_EQ(process_thread_count(), threads_before);
    load_streets(*lidar, none_fails);
    expect_scans_like(*lidar, rays, reference);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, EveryBlockFaultTest,
                         ::testing::Values(Layout::straight_down, Layout::from_one_origin),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return layout_name(info.param);
                         });

TEST(StoredErrorTest, OnlyScansThatHitTheObjectRaise) {
    const Rays rays;
    auto lidar = street_lidar(worker_count, [](std::size_t i) { return i == 7; });
    for (int round = 0; round < 2; ++round) {
        try {
            scan(*lidar, rays);
            ADD_FAILURE() << "the scan hit object 7 and did not raise";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "object name of " + std::to_string(max_searched_name_length + 1) +
                          " bytes is longer than the " + std::to_string(max_searched_name_length) +
                          " bytes that class rule patterns are searched in");
        }
    }
    // The same rays without ray 7.
    std::vector<float> origins(rays.origins);
    std::vector<float> dirs(rays.dirs);
    origins.erase(origins.begin() + 3 * 7, origins.begin() + 3 * 8);
    dirs.erase(dirs.begin() + 3 * 7, dirs.begin() + 3 * 8);
    reset_stats(lidar->stats);
    const auto rows =
        scan_with_info(lidar->scan_target(), rows_view(origins, 3), rows_view(dirs, 3));
    for (std::size_t i = 0; i < ray_count - 1; ++i) ASSERT_EQ((*rows)[5 * i + 4], rule_label);
    EXPECT_EQ(static_cast<std::size_t>(read_stats(lidar->stats).counters[regex_match]),
              ray_count - 1);
}

TEST(CacheFaultTest, ScanAfterTheSettersAllocatesNothingOnTheWorkers) {
    // Every object was resolved when the configuration was loaded: hits only read the cache.
    const Rays rays;
    const Reference reference = reference_scan(rays);
    auto lidar = street_lidar(worker_count);
    reset_stats(lidar->stats);
    std::shared_ptr<ResultBuffer> rows;
    {
        const FaultInjection fault(FaultTarget::workers, every_allocation);
        rows = scan(*lidar, rays);
    }
    EXPECT_EQ(std::memcmp(rows->data(), reference.rows.data(), rows->size() * sizeof(float)), 0);
    EXPECT_EQ(read_stats(lidar->stats).counters, reference.stats.counters);
}

// An update shares its objects with the workers that join it in time: a caller that resolves
// them all alone meets no fault. Each step is therefore tried until a worker has met one.
constexpr int fault_attempts = 200;

// Loads the rules while every allocation on a worker fails, until the setter's update failed on
// one: the setter itself succeeds, its rules are loaded and the cache stays out of date.
bool load_rules_leaving_the_cache_stale(Lidar& lidar) {
    for (int attempt = 0; attempt < fault_attempts; ++attempt) {
        const FaultInjection fault(FaultTarget::workers, every_allocation);
        load_rules(lidar, {RuleBuilder(rule_label).parents({"Street"}).excludes({"Road"})});
        if (fault_injected) return true;
    }
    return false;
}

TEST(CacheFaultTest, UpdateThatRunsOutOfMemoryIsLeftToTheNextScan) {
    const Rays rays;
    const Reference reference = reference_scan(rays);
    auto lidar = street_lidar(worker_count);
    bool raised = false;
    for (int attempt = 0; attempt < fault_attempts && !raised; ++attempt) {
        ASSERT_TRUE(load_rules_leaving_the_cache_stale(*lidar));
        reset_stats(lidar->stats);
        // A scan whose own update fails raises, and writes nothing.
        const FaultInjection fault(FaultTarget::workers, every_allocation);
        try {
            scan(*lidar, rays);
        } catch (const std::bad_alloc&) {
            raised = true;
        }
        if (raised) {
            EXPECT_EQ(read_stats(lidar->stats).counters[total_hits], 0);
        }
    }
    EXPECT_TRUE(raised);
    expect_scans_like(*lidar, rays, reference);
}

TEST(ScanFaultTest, ResultBufferThatCannotBeAllocatedChangesNothing) {
    const Rays rays;
    const Reference reference = reference_scan(rays);
    for (const std::size_t thread_count : {std::size_t{1}, worker_count}) {
        auto lidar = street_lidar(thread_count);
        const auto earlier = scan(*lidar, rays);
        const StatsSnapshot stats_before = read_stats(lidar->stats);
        {
            const FaultInjection fault(FaultTarget::calling_thread, 0);
            EXPECT_THROW(scan(*lidar, rays), std::bad_alloc);
        }
        EXPECT_EQ(lidar->result_buffer, earlier);
        EXPECT_EQ(read_stats(lidar->stats).counters, stats_before.counters);
        expect_scans_like(*lidar, rays, reference);
    }
}

}  // namespace
}  // namespace korvex
