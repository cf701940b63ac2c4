#include "labels/rule_matching.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "test_support.h"

namespace korvex {
namespace {

using testing::legacy_rule;
using testing::RuleBuilder;
using testing::semantic_object;

// A tree as set_semantics leaves it: the records and both indices rebuilt from them.
struct Tree {
    std::vector<SemanticObject> objects;
    std::unordered_map<std::string, int32_t> name_index;
    std::vector<int32_t> parent_index;

    explicit Tree(std::vector<SemanticObject> records) : objects(std::move(records)) {
        rebuild_tree_indices(objects, name_index, parent_index);
    }
    TreeView view() const { return TreeView{objects, parent_index}; }
};

Tree street_car_wheel() {
    return Tree({semantic_object("Street"), semantic_object("Car", "Street"),
                 semantic_object("Wheel", "Car")});
}

Pattern pattern(const std::string& text) { return compile_pattern(text, true); }

constexpr int32_t wheel = 2;
constexpr int32_t object_count = 3;

// The names a chain brings, each once, in the order of their first appearance.
std::vector<std::string> distinct_names(const std::vector<std::string>& chain) {
    std::vector<std::string> names;
    for (const std::string& name : chain) {
        bool seen = false;
        for (const std::string& earlier : names) seen = seen || earlier == name;
        if (!seen) names.push_back(name);
    }
    return names;
}

TEST(NameChainTest, RunsFromTheObjectUpToTheRoot) {
    const Tree tree = street_car_wheel();
    EXPECT_EQ(name_chain(tree.view(), wheel), (std::vector<std::string>{"Wheel", "Car", "Street"}));
    EXPECT_EQ(name_chain(tree.view(), 1), (std::vector<std::string>{"Car", "Street"}));
    // Parent entry -1: the chain is the object's own name only.
    EXPECT_EQ(name_chain(tree.view(), 0), (std::vector<std::string>{"Street"}));
    EXPECT_TRUE(name_chain(tree.view(), -1).empty());
    EXPECT_TRUE(name_chain(tree.view(), object_count).empty());
}

TEST(NameChainTest, ObjectsSharingANameEachContributeIt) {
    // Built by hand: with equal names the name index only ever points at the last of them.
    const std::vector<SemanticObject> objects = {semantic_object("Box"), semantic_object("Box"),
                                                 semantic_object("Lid")};
    const std::vector<int32_t> parent_index = {-1, 0, 1};
    EXPECT_EQ(name_chain(TreeView{objects, parent_index}, 2),
              (std::vector<std::string>{"Lid", "Box", "Box"}));
}

TEST(PatternTestsTest, EmptyListsGiveTheirFixedResults) {
    const Tree tree = street_car_wheel();
    EXPECT_FALSE(parent_pattern_test(tree.view(), wheel, {}));
    EXPECT_TRUE(exclusion_test(tree.view(), wheel, {}));
}

// --- Flexible rules on 'Wheel' (parent 'Car', grandparent 'Street') and outside the tree.

struct FlexibleCase {
    const char* name;
    std::vector<std::string> parents;
    std::vector<std::string> exclusions;
    bool case_insensitive;
    int32_t position;
    bool matches;
};

void PrintTo(const FlexibleCase& c, std::ostream* os) { *os << c.name; }

class FlexibleRuleMatchTest : public ::testing::TestWithParam<FlexibleCase> {};

TEST_P(FlexibleRuleMatchTest, OnStreetCarWheel) {
    const FlexibleCase& c = GetParam();
    const Tree tree = street_car_wheel();
    const FlexibleClassRule rule = RuleBuilder(1)
                                       .parents(c.parents)
                                       .excludes(c.exclusions)
                                       .case_sensitive(!c.case_insensitive)
                                       .build();
    EXPECT_EQ(flexible_rule_matches(rule, tree.view(), c.position), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FlexibleRuleMatchTest,
    ::testing::Values(
        FlexibleCase{"parent_name", {"Car"}, {}, true, wheel, true},
        FlexibleCase{"own_name", {"Wheel"}, {}, true, wheel, true},
        FlexibleCase{"found_inside_a_name", {"ar"}, {}, true, wheel, true},
        FlexibleCase{"anchored_whole_name", {"^Car$"}, {}, true, wheel, true},
        FlexibleCase{"anchor_not_at_start", {"^ar"}, {}, true, wheel, false},
        FlexibleCase{"patterns_in_different_names", {"Car", "Street"}, {}, true, wheel, true},
        FlexibleCase{"one_pattern_found_nowhere", {"Car", "Truck"}, {}, true, wheel, false},
        FlexibleCase{"lower_case_insensitive", {"car"}, {}, true, wheel, true},
        FlexibleCase{"lower_case_sensitive", {"car"}, {}, false, wheel, false},
        FlexibleCase{"exclusion_on_grandparent", {}, {"Street"}, true, wheel, false},
        FlexibleCase{"exclusion_found_nowhere", {}, {"Bus"}, true, wheel, true},
        FlexibleCase{"exclusion_on_own_name", {"Car"}, {"heel"}, true, wheel, false},
        FlexibleCase{"exclusion_case_sensitive", {}, {"street"}, false, wheel, true},
        FlexibleCase{"no_patterns", {}, {}, true, wheel, true},
        FlexibleCase{"parent_at_minus_one", {"Car"}, {}, true, -1, false},
        FlexibleCase{"parent_at_count", {"Car"}, {}, true, object_count, false},
        FlexibleCase{"exclusion_only_at_minus_one", {}, {"Bus"}, true, -1, true},
        FlexibleCase{"exclusion_only_at_count", {}, {"Bus"}, true, object_count, true},
        FlexibleCase{"no_patterns_at_count", {}, {}, true, object_count, true}),
    [](const ::testing::TestParamInfo<FlexibleCase>& info) { return info.param.name; });

// --- Legacy rules: exact names along the chain.

struct LegacyCase {
    const char* name;
    const char* label;
    const char* search_name;
    int32_t position;
    bool matches;
};

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

class LegacyRuleMatchTest : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyRuleMatchTest, OnStreetCarWheel) {
    const LegacyCase& c = GetParam();
    const Tree tree = street_car_wheel();
    EXPECT_EQ(legacy_rule_matches(legacy_rule(9, c.label, c.search_name), tree.view(), c.position),
              c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LegacyRuleMatchTest,
    ::testing::Values(LegacyCase{"parent", "Car", "", wheel, true},
                      LegacyCase{"own_name", "Wheel", "", wheel, true},
                      LegacyCase{"grandparent", "Street", "", wheel, true},
                      LegacyCase{"other_case", "car", "", wheel, false},
                      LegacyCase{"prefix", "Ca", "", wheel, false},
                      LegacyCase{"trailing_space", "Car ", "", wheel, false},
                      LegacyCase{"descendant_not_on_chain", "Wheel", "", 1, false},
                      LegacyCase{"search_name_wins_over_label", "Truck", "Car", wheel, true},
                      LegacyCase{"label_ignored_with_search_name", "Car", "Truck", wheel, false},
                      LegacyCase{"at_minus_one", "Car", "", -1, false},
                      LegacyCase{"at_count", "Car", "", object_count, false}),
    [](const ::testing::TestParamInfo<LegacyCase>& info) { return info.param.name; });

// --- Empty names and cycles. The object with an empty name and no parent becomes its own
// parent: set_semantics links every object without a parent to the last object named "".

TEST(RuleMatchingCycleTest, EmptyNamedObjectWithoutParentIsItsOwnParent) {
    const Tree tree({semantic_object(""), semantic_object("Pole")});
    ASSERT_EQ(tree.parent_index, (std::vector<int32_t>{0, 0}));
    const TreeView view = tree.view();

    EXPECT_EQ(distinct_names(name_chain(view, 0)), (std::vector<std::string>{""}));
    EXPECT_EQ(distinct_names(name_chain(view, 1)), (std::vector<std::string>{"Pole", ""}));
    EXPECT_TRUE(parent_pattern_test(view, 1, {pattern("^$")}));
    EXPECT_FALSE(exclusion_test(view, 0, {pattern("^$")}));
    EXPECT_TRUE(exclusion_test(view, 0, {pattern("Pole")}));
    // A legacy rule never matches by an empty name, not even on an object named "".
    EXPECT_FALSE(legacy_rule_matches(legacy_rule(1, ""), view, 0));
    EXPECT_FALSE(legacy_rule_matches(legacy_rule(1, "", ""), view, 1));
    EXPECT_TRUE(legacy_rule_matches(legacy_rule(1, "Pole"), view, 1));
}

TEST(RuleMatchingCycleTest, ObjectWhoseParentIsItself) {
    const Tree tree({semantic_object("Street"), semantic_object("Loop", "Loop")});
    ASSERT_EQ(tree.parent_index[1], 1);
    const TreeView view = tree.view();

    EXPECT_EQ(distinct_names(name_chain(view, 1)), (std::vector<std::string>{"Loop"}));
    EXPECT_TRUE(parent_pattern_test(view, 1, {pattern("Loop")}));
    EXPECT_FALSE(parent_pattern_test(view, 1, {pattern("Street")}));
    EXPECT_TRUE(exclusion_test(view, 1, {pattern("Street")}));
    EXPECT_TRUE(legacy_rule_matches(legacy_rule(1, "Loop"), view, 1));
    EXPECT_FALSE(legacy_rule_matches(legacy_rule(1, "Street"), view, 1));
}

TEST(RuleMatchingCycleTest, ThreeCycleBringsEachNameOfTheCycle) {
    const Tree tree({semantic_object("Outside"), semantic_object("A", "C"),
                     semantic_object("B", "A"), semantic_object("C", "B")});
    const TreeView view = tree.view();

    EXPECT_EQ(distinct_names(name_chain(view, 1)), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_TRUE(parent_pattern_test(view, 1, {pattern("^B$"), pattern("^C$")}));
    EXPECT_FALSE(parent_pattern_test(view, 1, {pattern("Outside")}));
    EXPECT_TRUE(exclusion_test(view, 2, {pattern("Outside")}));
    EXPECT_FALSE(exclusion_test(view, 2, {pattern("^C$")}));
    EXPECT_TRUE(legacy_rule_matches(legacy_rule(1, "B"), view, 3));
    EXPECT_FALSE(legacy_rule_matches(legacy_rule(1, "Outside"), view, 3));
}

// --- Indices out of step with the records: after a set_semantics that failed part way, objects
// holds the records read before the failure while parent_index is the one from before the call.

struct StaleIndexCase {
    const char* name;
    std::vector<const char*> names;
    std::vector<int32_t> parent_index;
    int32_t position;
    std::vector<std::string> chain;
};

void PrintTo(const StaleIndexCase& c, std::ostream* os) { *os << c.name; }

class StaleParentIndexTest : public ::testing::TestWithParam<StaleIndexCase> {};

TEST_P(StaleParentIndexTest, WalksStayInBounds) {
    const StaleIndexCase& c = GetParam();
    std::vector<SemanticObject> objects;
    for (const char* name : c.names) objects.push_back(semantic_object(name));
    const TreeView view{objects, c.parent_index};

    EXPECT_EQ(name_chain(view, c.position), c.chain);
    // The tests walk the same way: each name of the records is found exactly when it is on
    // the chain.
    for (const std::string name : c.names) {
        bool on_chain = false;
        for (const std::string& link : c.chain) on_chain = on_chain || link == name;
        EXPECT_EQ(legacy_rule_matches(legacy_rule(1, name), view, c.position), on_chain) << name;
        EXPECT_EQ(parent_pattern_test(view, c.position, {pattern("^" + name + "$")}), on_chain)
            << name;
        EXPECT_EQ(exclusion_test(view, c.position, {pattern("^" + name + "$")}), !on_chain) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AfterFailedLoad, StaleParentIndexTest,
    ::testing::Values(
        // Object 2 has no parent entry: its chain ends after its own name.
        StaleIndexCase{
            "object_beyond_parent_index", {"Street", "Car", "Wheel"}, {-1, 0}, 2, {"Wheel"}},
        StaleIndexCase{
            "within_short_parent_index", {"Street", "Car", "Wheel"}, {-1, 0}, 1, {"Car", "Street"}},
        StaleIndexCase{"empty_parent_index", {"Street", "Car"}, {}, 1, {"Car"}},
        // Entries left from a longer list point past the end of objects and end the chain.
        StaleIndexCase{"parent_entry_beyond_objects", {"Car"}, {2, 0, -1}, 0, {"Car"}},
        StaleIndexCase{"position_beyond_objects", {"Car"}, {2, 0, -1}, 1, {}}),
    [](const ::testing::TestParamInfo<StaleIndexCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvex
