#include "kernel/huge_page_allocator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvex {
namespace {

struct Entry {
    int32_t object_id;
    uint32_t slot;
};

using Table = std::vector<Entry, HugePageAllocator<Entry>>;

constexpr std::size_t page_entries = huge_page_bytes / sizeof(Entry);

Entry entry_of(std::size_t i) {
    return Entry{static_cast<int32_t>(i * 7) - 3, static_cast<uint32_t>(i ^ 0x5a5au)};
}

void expect_entries(const Table& table, std::size_t count, const std::string& what) {
    ASSERT_EQ(table.size(), count) << what;
    for (std::size_t i = 0; i < count; ++i) {
        const Entry expected = entry_of(i);
        ASSERT_EQ(table[i].object_id, expected.object_id) << what << ", entry " << i;
        ASSERT_EQ(table[i].slot, expected.slot) << what << ", entry " << i;
    }
}

// The VmFlags line of the mapping of this process that holds `address`; empty if none does.
std::string mapping_flags(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> low >> dash >> high && dash == '-') {
            inside = low <= at && at < high;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

bool kernel_has_huge_pages() {
    struct stat info {};
    return stat("/sys/kernel/mm/transparent_hugepage/enabled", &info) == 0;
}

class HugePageTableTest : public ::testing::TestWithParam<std::size_t /*entries*/> {};

TEST_P(HugePageTableTest, HoldsWhatIsWrittenThroughCopiesAndMoves) {
    const std::size_t count = GetParam();
    Table table(count);
    for (const Entry& entry : table) {
        ASSERT_EQ(entry.object_id, 0);
        ASSERT_EQ(entry.slot, 0u);
    }
    for (std::size_t i = 0; i < count; ++i) table[i] = entry_of(i);
    expect_entries(table, count, "written");

    const Table copy = table;
    expect_entries(copy, count, "copied");
    Table moved = std::move(table);
    expect_entries(moved, count, "moved");
    moved.clear();
    moved.shrink_to_fit();
    EXPECT_TRUE(moved.empty());
    expect_entries(copy, count, "copy after the original was freed");
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugePageTableTest,
                         ::testing::Values<std::size_t>(1, page_entries - 1, page_entries,
                                                        page_entries + 1, 5 * page_entries + 3),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "entries_" + std::to_string(info.param);
                         });

class LargeHugePageTableTest : public ::testing::TestWithParam<std::size_t /*entries*/> {};

TEST_P(LargeHugePageTableTest, TablesOfAHugePageOrMoreStartOnAHugePageAdvisedForHugePages) {
    const std::size_t count = GetParam();
    const Table table(count);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % huge_page_bytes, 0u);
    if (!kernel_has_huge_pages()) GTEST_SKIP() << "this kernel has no transparent huge pages";
    // "hg": the mapping was advised for huge pages (MADV_HUGEPAGE).
    const std::string flags = mapping_flags(table.data());
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeHugePageTableTest,
                         ::testing::Values<std::size_t>(page_entries, page_entries + 1,
                                                        5 * page_entries + 3),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "entries_" + std::to_string(info.param);
                         });

TEST(HugePageTableGrowthTest, KeepsEveryEntryWhileGrowingFromTheHeapOntoHugePages) {
    Table table;
    for (std::size_t i = 0; i < 3 * page_entries; ++i) table.push_back(entry_of(i));
    expect_entries(table, 3 * page_entries, "grown");
    table.resize(10);
    table.shrink_to_fit();
    expect_entries(table, 10, "shrunk back onto the heap");
}

}  // namespace
}  // namespace korvex
