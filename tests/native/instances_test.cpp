#include "labels/instances.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "labels/rule_matching.h"
#include "labels/semantic_tree.h"
#include "test_support.h"

namespace korvex {
namespace {

using testing::legacy_rule;
using testing::RuleBuilder;
using testing::semantic_object;

LabelTables tree_of(std::vector<SemanticObject> objects) {
    LabelTables tables;
    for (std::size_t i = 0; i < objects.size(); ++i) objects[i].id = static_cast<int32_t>(i);
    tables.objects = std::move(objects);
    rebuild_tree_indices(tables.objects, tables.name_index, tables.parent_index);
    return tables;
}

// A street of two cars (one named by a rule, one by its class), a group of poles named by a
// legacy rule and a rock that nothing names.
LabelTables street() {
    LabelTables tables = tree_of({
        semantic_object("City"),
        semantic_object("Body", "car_0"),  // listed before its parent; the rule ignores case
        semantic_object("car_0", "City"),
        semantic_object("Van", "City", 6),
        semantic_object("Wheel", "Van"),
        semantic_object("Lights", "City"),
        semantic_object("Pole_0", "Lights"),
        semantic_object("Mast", "Pole_0"),
        semantic_object("Rock", "City"),
    });
    tables.flexible_rules.push_back(RuleBuilder(6).parents({"^Car_", "City"}));
    // Only the first parent pattern names an object: "City" is a test on the chain.
    tables.flexible_rules.push_back(RuleBuilder(3).parents({"^Nothing", "Rock"}));
    tables.legacy_rules.push_back(legacy_rule(7, "pole", "Lights"));
    return tables;
}

TEST(ObjectInstancesTest, NearestObjectThatCarriesAClass) {
    EXPECT_EQ(object_instances(street()), (std::vector<int64_t>{-1, 2, 2, 3, 3, -1, 6, 6, -1}));
}

TEST(ObjectInstancesTest, AClassNameAloneCarries) {
    std::vector<SemanticObject> objects = {semantic_object("Sign"),
                                           semantic_object("Plate", "Sign")};
    objects[0].class_name = "sign";
    EXPECT_EQ(object_instances(tree_of(std::move(objects))), (std::vector<int64_t>{0, 0}));
}

TEST(ObjectInstancesTest, CaseSensitiveNamingPatternKeepsCase) {
    LabelTables tables = tree_of({semantic_object("car_0"), semantic_object("Car_1")});
    tables.flexible_rules.push_back(RuleBuilder(6).parents({"^Car_"}).case_sensitive());
    EXPECT_EQ(object_instances(tables), (std::vector<int64_t>{-1, 1}));
}

TEST(ObjectInstancesTest, TheEmptyParentNameIsLookedUpLikeAnyOther) {
    // Every object without a parent hangs under the last object named "", as the tree links them.
    std::vector<SemanticObject> objects = {semantic_object("", "", 4), semantic_object("Post"),
                                           semantic_object("Cap", "Post")};
    EXPECT_EQ(object_instances(tree_of(std::move(objects))), (std::vector<int64_t>{0, 0, 0}));
}

TEST(ObjectInstancesTest, ACycleWithoutAClassGivesNone) {
    LabelTables tables =
        tree_of({semantic_object("A", "C"), semantic_object("B", "A"), semantic_object("C", "B"),
                 semantic_object("Leaf", "B"), semantic_object("Self", "Self")});
    EXPECT_EQ(object_instances(tables), (std::vector<int64_t>{-1, -1, -1, -1, -1}));
}

TEST(ObjectInstancesTest, ACycleWithAClassGivesEachObjectItsNearest) {
    std::vector<SemanticObject> objects = {semantic_object("A", "C"), semantic_object("B", "A"),
                                           semantic_object("C", "B", 5), semantic_object("D", "A")};
    EXPECT_EQ(object_instances(tree_of(std::move(objects))), (std::vector<int64_t>{2, 2, 2, 2}));
}

TEST(ObjectInstancesTest, ALongChainListedChildFirstMatchesItListedParentFirst) {
    constexpr int depth = 200'000;
    std::vector<SemanticObject> forward;
    std::vector<SemanticObject> backward;
    for (int i = 0; i < depth; ++i) {
        const std::string parent = i == 0 ? "" : "n" + std::to_string(i - 1);
        forward.push_back(semantic_object("n" + std::to_string(i), parent, i == 0 ? 1 : 0));
    }
    backward.assign(forward.rbegin(), forward.rend());
    const std::vector<int64_t> ahead = object_instances(tree_of(std::move(forward)));
    const std::vector<int64_t> behind = object_instances(tree_of(std::move(backward)));
    EXPECT_EQ(ahead, std::vector<int64_t>(depth, 0));
    EXPECT_EQ(behind, std::vector<int64_t>(depth, depth - 1));
}

TEST(ObjectInstancesTest, AParentIndexCutShortEndsTheChains) {
    // A load that failed part-way leaves the parent index shorter than the objects.
    LabelTables tables = tree_of({semantic_object("Car", "", 6), semantic_object("Wheel", "Car"),
                                  semantic_object("Nut", "Wheel")});
    tables.parent_index.resize(2);
    EXPECT_EQ(object_instances(tables), (std::vector<int64_t>{0, 0, -1}));
}

TEST(ObjectInstancesTest, OnlyNamesOfObjectsWithoutAClassAreSearched) {
    const std::string too_long(max_searched_name_length + 1, 'x');
    LabelTables tables = tree_of({semantic_object(too_long, "", 3), semantic_object("Car_1")});
    tables.flexible_rules.push_back(RuleBuilder(6).parents({"^Car_"}));
    EXPECT_EQ(object_instances(tables), (std::vector<int64_t>{0, 1}));
    tables.objects[0].class_id = 0;
    EXPECT_THROW(object_instances(tables), std::runtime_error);
}

TEST(ObjectInstancesTest, NoObjectsNoInstances) {
    EXPECT_TRUE(object_instances(LabelTables{}).empty());
}

}  // namespace
}  // namespace korvex
