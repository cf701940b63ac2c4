// Faults during a scan: an allocation that fails inside a block of rays on a worker, in every block
// a worker takes, or for the result buffer on the calling thread. The scan must raise only once
// every block has finished, lose no thread, and leave a Lidar that scans as before.
//
// Failures are injected through the replaceable global operator new of this executable. It is
// inert unless a FaultInjection is alive; then it fails chosen allocations with std::bad_alloc.
// Label resolution allocates in the regular-expression search of a flexible rule, which is what
// makes a worker's block fail part-way through its rays; every ray hits a triangle of its own
// object, so each one resolves a label that no earlier ray has resolved.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "scan/batch.h"
#include "scan/scan.h"
#include "semantics/scan_stats.h"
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
    if (fail_every_allocation) return true;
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

// Triangle i belongs to object i, a "Street" without a class, so every hit is labelled by a
// flexible rule through a pattern search.
std::unique_ptr<Lidar> street_lidar(std::size_t thread_count) {
    Mesh mesh = testing::grid_mesh(grid_cells, grid_cells, [](int, int) { return 0; });
    std::iota(mesh.object_ids.begin(), mesh.object_ids.end(), 0);
    auto lidar = std::make_unique<Lidar>(mesh.arrays(), thread_count);
    load_tree(*lidar, std::vector<SemanticObject>(mesh.triangle_count(), semantic_object("Street")));
    lidar->flexible_rules = {RuleBuilder(rule_label).parents({"Street"})};
    return lidar;
}

// Ray i goes straight down onto the inside of triangle i: the lower right half of a cell for an
// even i, the upper left half for an odd one. The views are made once, so that scanning allocates
// nothing before the scan itself does.
struct Rays {
    std::vector<float> origins;
    std::vector<float> dirs;
    ArrayView<float> origin_view;
    ArrayView<float> dir_view;

    Rays() {
        for (std::size_t i = 0; i < ray_count; ++i) {
            const std::size_t cell = i / 2;
            const float x = static_cast<float>(cell % grid_cells) + (i % 2 == 0 ? 0.7f : 0.3f);
            const float y = static_cast<float>(cell / grid_cells) + (i % 2 == 0 ? 0.3f : 0.7f);
            origins.insert(origins.end(), {x, y, 3.0f});
            dirs.insert(dirs.end(), {0.0f, 0.0f, -1.0f});
        }
        origin_view = rows_view(origins, 3);
        dir_view = rows_view(dirs, 3);
    }
};

std::shared_ptr<ResultBuffer> scan(Lidar& lidar, const Rays& rays) {
    return scan_with_info(lidar, rays.origin_view, rays.dir_view);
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

// The rows of each block of the batch: how many of its first rows were written, and whether any
// row after those was.
struct BlockRows {
    std::size_t written = 0;
    bool written_after_gap = false;
};

std::vector<BlockRows> rows_by_block(const ResultBuffer& rows) {
    const std::size_t size = block_rays(ray_count, worker_count);
    std::vector<BlockRows> blocks;
    for (std::size_t begin = 0; begin < ray_count; begin += size) {
        const std::size_t end = std::min(begin + size, ray_count);
        BlockRows block;
        while (begin + block.written < end && row_written(rows, begin + block.written)) {
            ++block.written;
        }
        for (std::size_t i = begin + block.written; i < end; ++i) {
            block.written_after_gap = block.written_after_gap || row_written(rows, i);
        }
        blocks.push_back(block);
    }
    return blocks;
}

void expect_counts_of_written_rows(const Lidar& lidar, std::size_t written) {
    const StatsSnapshot stats = read_stats(lidar.stats);
    EXPECT_EQ(static_cast<std::size_t>(stats.counters[total_hits]), written);
    EXPECT_EQ(static_cast<std::size_t>(stats.counters[regex_match]), written);
    EXPECT_EQ(static_cast<std::size_t>(stats.label_hist[rule_label]), written);
}

class BlockFaultTest : public ::testing::TestWithParam<long> {};

TEST_P(BlockFaultTest, ScanRaisesAfterEveryOtherBlockHasFinished) {
    const Rays rays;
    const Reference reference = reference_scan(rays);
    auto lidar = street_lidar(worker_count);
    const std::size_t threads_before = process_thread_count();

    {
        const FaultInjection fault(FaultTarget::workers, GetParam());
        EXPECT_THROW(scan(*lidar, rays), std::bad_alloc);
        EXPECT_TRUE(fault_injected.load());
    }

    // Read at once: had the scan returned before the other blocks were done, their rows and counts
    // would still be missing. The failing block stops at its failing ray: written rows, then not.
    const std::size_t size = block_rays(ray_count, worker_count);
    std::size_t failed_blocks = 0;
    std::size_t written = 0;
    const std::vector<BlockRows> blocks = rows_by_block(*lidar->result_buffer);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        written += blocks[k].written;
        EXPECT_FALSE(blocks[k].written_after_gap) << "block " << k;
        failed_blocks += blocks[k].written < std::min(size, ray_count - k * size);
    }
    EXPECT_EQ(failed_blocks, 1u);
    expect_counts_of_written_rows(*lidar, written);

    EXPECT_EQ(process_thread_count(), threads_before);
    expect_scans_like(*lidar, rays, reference);
}

// The first allocation of the first block a worker takes, and one in the middle of some block.
INSTANTIATE_TEST_SUITE_P(FirstAndLaterAllocation, BlockFaultTest, ::testing::Values(0L, 6000L),
                         [](const ::testing::TestParamInfo<long>& info) {
                             return "after_" + std::to_string(info.param) + "_allocations";
                         });

TEST(BlockFaultTest, EveryBlockOfTheWorkersFailingLeavesAWorkingPool) {
    // Each block a worker takes fails at its first ray; those of the calling thread are whole.
    const Rays rays;
    const Reference reference = reference_scan(rays);
    auto lidar = street_lidar(worker_count);
    const std::size_t threads_before = process_thread_count();

    int failed_scans = 0;
    for (int round = 0; round < 3; ++round) {
        reset_stats(lidar->stats);
        bool failed = false;
        {
            const FaultInjection fault(FaultTarget::workers, every_allocation);
            try {
                scan(*lidar, rays);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        failed_scans += failed;
        const std::size_t size = block_rays(ray_count, worker_count);
        std::size_t written = 0;
        bool empty_block = false;
        const std::vector<BlockRows> blocks = rows_by_block(*lidar->result_buffer);
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            const std::size_t whole = std::min(size, ray_count - k * size);
            EXPECT_TRUE(blocks[k].written == 0 || blocks[k].written == whole) << "block " << k;
            EXPECT_FALSE(blocks[k].written_after_gap) << "block " << k;
            empty_block = empty_block || blocks[k].written == 0;
            written += blocks[k].written;
        }
        EXPECT_EQ(failed, empty_block) << "round " << round;
        expect_counts_of_written_rows(*lidar, written);
    }
    EXPECT_GT(failed_scans, 0);

    EXPECT_EQ(process_thread_count(), threads_before);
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
