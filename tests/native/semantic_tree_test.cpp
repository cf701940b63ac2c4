#include "labels/semantic_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "test_support.h"

namespace korvex {
namespace {

using testing::semantic_object;

struct TreeCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> objects;  // name, parent
    std::vector<int32_t> parent_index;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class ParentIndexTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ParentIndexTest, ResolvesParentNames) {
    const TreeCase& c = GetParam();
    std::vector<SemanticObject> objects;
    for (const auto& [name, parent] : c.objects) objects.push_back(semantic_object(name, parent));
    std::unordered_map<std::string, int32_t> name_index;
    std::vector<int32_t> parent_index;
    rebuild_tree_indices(objects, name_index, parent_index);
    EXPECT_EQ(parent_index, c.parent_index);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ParentIndexTest,
    ::testing::Values(
        TreeCase{"chain", {{"Street", ""}, {"Car", "Street"}, {"Wheel", "Car"}}, {-1, 0, 1}},
        TreeCase{"child_before_parent", {{"Wheel", "Car"}, {"Car", ""}}, {1, -1}},
        // Names are exact bytes: no case folding, no trimming.
        TreeCase{"unknown_parent_names",
                 {{"Street", ""}, {"Car", "Truck"}, {"Bus", "street"}, {"Van", "Street "}},
                 {-1, -1, -1, -1}},
        TreeCase{"equal_names_link_to_the_last",
                 {{"Car", ""}, {"Car", ""}, {"Wheel", "Car"}},
                 {-1, -1, 1}},
        // Every object without a parent links to the last object named "", which thereby
        // becomes its own parent.
        TreeCase{"empty_name_takes_the_parentless",
                 {{"", ""}, {"Street", ""}, {"", ""}, {"Car", "Street"}},
                 {2, 2, 2, 1}},
        TreeCase{"own_name_as_parent", {{"Loop", "Loop"}}, {0}}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

TEST(SemanticTreeTest, RebuildReplacesEarlierIndices) {
    std::unordered_map<std::string, int32_t> name_index = {{"Old", 5}, {"Car", 4}};
    std::vector<int32_t> parent_index = {3, 3, 3, 3, 3};
    const std::vector<SemanticObject> objects = {semantic_object("Car"),
                                                 semantic_object("Wheel", "Car")};
    rebuild_tree_indices(objects, name_index, parent_index);
    EXPECT_EQ(name_index, (std::unordered_map<std::string, int32_t>{{"Car", 0}, {"Wheel", 1}}));
    EXPECT_EQ(parent_index, (std::vector<int32_t>{-1, 0}));

    rebuild_tree_indices({}, name_index, parent_index);
    EXPECT_TRUE(name_index.empty());
    EXPECT_TRUE(parent_index.empty());
}

TEST(SemanticTreeTest, ClassEntriesListEveryNonZeroClassInOrder) {
    std::vector<SemanticObject> objects = {semantic_object("A", "", 0), semantic_object("B", "", 5),
                                           semantic_object("C", "", -2),
                                           semantic_object("D", "", 5)};
    objects[1].class_name = "car";
    objects[2].class_name = "void";
    objects[3].class_name = "truck";
    const auto entries = object_class_entries(objects);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, 5);
    EXPECT_EQ(entries[0].second, &objects[1].class_name);
    EXPECT_EQ(entries[1].first, -2);
    EXPECT_EQ(entries[1].second, &objects[2].class_name);
    EXPECT_EQ(entries[2].first, 5);
    EXPECT_EQ(entries[2].second, &objects[3].class_name);
}

}  // namespace
}  // namespace korvex
