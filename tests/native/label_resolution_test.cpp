#include "semantics/label_resolution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "test_support.h"

namespace korvex {
namespace {

using testing::legacy_rule;
using testing::load_tree;
using testing::Mesh;
using testing::RuleBuilder;
using testing::semantic_object;

// Two triangles, of objects 0 and 1; the cascade is called directly with any ids.
Mesh two_triangles() {
    Mesh mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    mesh.object_ids = {0, 1};
    return mesh;
}

// Street <- Car <- Wheel, all without class; Sign of object class 5; Crate of class -2.
enum : int32_t { street, car, wheel, sign, crate, object_count };

constexpr int32_t face_class = 4;
constexpr int32_t sign_class = 5;

// One hit: its object and triangle, the label it gets and the counters it moves (each named
// counter once), under the configuration that `configure` adds to the fixture's tree.
struct CascadeCase {
    const char* name;
    int32_t object_id;
    int32_t prim_id;
    int32_t label;
    std::vector<Counter> counted;
    std::function<void(Lidar&)> configure;
};

void PrintTo(const CascadeCase& c, std::ostream* os) { *os << c.name; }

class LabelCascadeTest : public ::testing::TestWithParam<CascadeCase> {
  protected:
    LabelCascadeTest() : lidar(two_triangles().arrays(), 1) {
        load_tree(lidar, {semantic_object("Street"), semantic_object("Car", "Street"),
                          semantic_object("Wheel", "Car"), semantic_object("Sign", "", sign_class),
                          semantic_object("Crate", "Street", -2)});
    }

    Lidar lidar;
};

TEST_P(LabelCascadeTest, GivesTheLabelAndCountsItsOutcome) {
    const CascadeCase& c = GetParam();
    c.configure(lidar);
    LocalCounts counts;
    EXPECT_EQ(resolve_label(lidar, c.object_id, c.prim_id, counts), c.label);

    LocalCounts expected;
    for (Counter counter : c.counted) expected.count(counter);
    EXPECT_EQ(counts.counters, expected.counters);
    // The histogram belongs to the scan, after the default label.
    EXPECT_EQ(counts.label_hist, expected.label_hist);
}

// Triangle 0 has the face class; triangle 1 has none.
void face_class_on_triangle_0(Lidar& lidar) { lidar.prim_class_ids = {face_class, 0}; }

// clang-format off
const CascadeCase cascade_cases[] = {
    // Face path.
    {"face_rule_general", wheel, 0, 7, {face_src, face_via_rule}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.flexible_rules = {RuleBuilder(7).for_class(face_class)};
     }},
    {"face_rule_face_scope", wheel, 0, 7, {face_src, face_via_rule}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.flexible_rules = {RuleBuilder(7).for_class(face_class, RuleScope::face)};
     }},
    {"face_rule_label_zero_is_a_rule_label", wheel, 0, 0, {face_src, face_via_rule}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.flexible_rules = {RuleBuilder(0).for_class(face_class)};
         l.default_label = 7;
     }},
    {"negative_first_face_rule_falls_to_map", wheel, 0, 11, {face_src, face_via_map}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.flexible_rules = {RuleBuilder(-1).for_class(face_class),
                             RuleBuilder(9).for_class(face_class)};
         l.face_class_map = {{face_class, 11}};
     }},
    {"negative_first_face_rule_without_map_is_direct", wheel, 0, face_class,
     {face_src, face_direct}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.flexible_rules = {RuleBuilder(-1).for_class(face_class),
                             RuleBuilder(9).for_class(face_class)};
     }},
    {"object_scope_rule_unused_on_face", wheel, 0, face_class, {face_src, face_direct},
     [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.flexible_rules = {RuleBuilder(7).for_class(face_class, RuleScope::object)};
     }},
    {"rule_for_other_class_unused_on_face", wheel, 0, face_class, {face_src, face_direct},
     [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.flexible_rules = {RuleBuilder(7).for_class(face_class + 1), RuleBuilder(8)};
     }},
    {"face_map", wheel, 0, 12, {face_src, face_via_map}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.face_class_map = {{face_class, 12}};
         l.object_class_map = {{face_class, 13}};
     }},
    {"face_map_value_minus_one", wheel, 0, -1, {face_src, face_via_map}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.face_class_map = {{face_class, -1}};
     }},
    {"face_map_value_zero", wheel, 0, 0, {face_src, face_via_map}, [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.face_class_map = {{face_class, 0}};
     }},
    {"face_direct_uses_only_the_face_map", wheel, 0, face_class, {face_src, face_direct},
     [](Lidar& l) {
         face_class_on_triangle_0(l);
         l.object_class_map = {{face_class, 13}};
     }},
    {"face_path_never_looks_at_the_object", -1, 0, face_class, {face_src, face_direct},
     face_class_on_triangle_0},

    // Into the object: no face class for the hit triangle.
    {"face_class_zero_falls_to_object", sign, 1, sign_class, {object_src, object_direct},
     face_class_on_triangle_0},
    {"negative_face_class_falls_to_object", sign, 0, sign_class, {object_src, object_direct},
     [](Lidar& l) { l.prim_class_ids = {-3, -3}; }},
    {"prim_id_past_face_table_falls_to_object", sign, 2, sign_class, {object_src, object_direct},
     [](Lidar& l) { l.prim_class_ids = {face_class, face_class}; }},
    {"negative_prim_id_falls_to_object", sign, -1, sign_class, {object_src, object_direct},
     [](Lidar& l) { l.prim_class_ids = {face_class, face_class}; }},
    {"empty_face_table_falls_to_object", sign, 0, sign_class, {object_src, object_direct},
     [](Lidar&) {}},

    // Object path.
    {"object_rule_general", sign, 0, 8, {object_src, object_via_rule},
     [](Lidar& l) { l.flexible_rules = {RuleBuilder(8).for_class(sign_class)}; }},
    {"object_rule_object_scope", sign, 0, 8, {object_src, object_via_rule}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(8).for_class(sign_class, RuleScope::object)};
     }},
    {"face_scope_rule_unused_on_object", sign, 0, sign_class, {object_src, object_direct},
     [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(8).for_class(sign_class, RuleScope::face)};
     }},
    {"negative_first_object_rule_falls_to_map", sign, 0, 14, {object_src, object_via_map},
     [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(-2).for_class(sign_class),
                             RuleBuilder(9).for_class(sign_class)};
         l.object_class_map = {{sign_class, 14}};
     }},
    {"object_map_value_zero", sign, 0, 0, {object_src, object_via_map},
     [](Lidar& l) { l.object_class_map = {{sign_class, 0}}; }},
    {"object_direct_uses_only_the_object_map", sign, 0, sign_class, {object_src, object_direct},
     [](Lidar& l) { l.face_class_map = {{sign_class, 15}}; }},

    // Object ids outside the tree end unclassified, whatever the rules say.
    {"object_id_minus_one", -1, 0, -1, {unclassified},
     [](Lidar& l) { l.flexible_rules = {RuleBuilder(4)}; }},
    {"object_id_equal_to_count", object_count, 0, -1, {unclassified},
     [](Lidar& l) { l.legacy_rules = {legacy_rule(20, "Street")}; }},
    {"no_semantics_loaded", street, 0, -1, {unclassified},
     [](Lidar& l) { load_tree(l, {}); }},

    // Flexible rules by name: neither class id nor scope takes part.
    {"rule_without_patterns_matches_by_name", wheel, 0, 4, {regex_match},
     [](Lidar& l) { l.flexible_rules = {RuleBuilder(4).for_class(99)}; }},
    {"face_rule_matches_by_name", wheel, 0, 6, {regex_match}, [](Lidar& l) {
         l.flexible_rules = {
             RuleBuilder(6).for_class(sign_class, RuleScope::face).parents({"Street"})};
     }},
    {"first_matching_name_rule_wins", wheel, 0, 6, {regex_match}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(3).parents({"Truck"}), RuleBuilder(6).parents({"Car"}),
                             RuleBuilder(8)};
     }},
    {"excluded_name_rule_is_skipped", wheel, 0, 6, {regex_match}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(3).parents({"Car"}).excludes({"Street"}),
                             RuleBuilder(6).parents({"Car"})};
     }},
    {"name_rule_label_zero_keeps_zero", wheel, 0, 0, {regex_match}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(0)};
         l.default_label = 7;
     }},
    {"negative_object_class_goes_by_name", crate, 0, 9, {regex_match}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(9).for_class(-2).parents({"Crate"})};
         l.object_class_map = {{-2, 16}};
     }},
    {"negative_name_rule_hands_over_to_legacy", wheel, 0, 20, {legacy_match}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(-1).parents({"Car"}), RuleBuilder(8).parents({"Car"})};
         l.legacy_rules = {legacy_rule(20, "Street")};
     }},
    {"negative_name_rule_without_legacy", wheel, 0, -1, {unclassified}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(-1).parents({"Car"}), RuleBuilder(8)};
     }},

    // Legacy rules: rule order first, chain order second.
    {"legacy_on_grandparent", wheel, 0, 20, {legacy_match}, [](Lidar& l) {
         l.legacy_rules = {legacy_rule(30, "Truck"), legacy_rule(20, "Street")};
     }},
    {"earlier_legacy_rule_wins_over_nearer_name", wheel, 0, 20, {legacy_match}, [](Lidar& l) {
         l.legacy_rules = {legacy_rule(20, "Street"), legacy_rule(30, "Wheel")};
     }},
    {"legacy_by_search_name", wheel, 0, 21, {legacy_match},
     [](Lidar& l) { l.legacy_rules = {legacy_rule(21, "Vehicle", "Car")}; }},
    {"legacy_rule_negative_id", wheel, 0, -5, {legacy_match},
     [](Lidar& l) { l.legacy_rules = {legacy_rule(-5, "Car")}; }},
    {"nothing_matches", wheel, 0, -1, {unclassified}, [](Lidar& l) {
         l.flexible_rules = {RuleBuilder(3).parents({"Truck"})};
         l.legacy_rules = {legacy_rule(30, "Truck")};
     }},

    // Trees that the walks must survive.
    {"self_parent_ends_unclassified", 0, 0, -1, {unclassified}, [](Lidar& l) {
         load_tree(l, {semantic_object("Loop", "Loop")});
         l.flexible_rules = {RuleBuilder(3).parents({"Truck"})};
         l.legacy_rules = {legacy_rule(30, "Truck")};
     }},
    {"self_parent_matches_own_name", 0, 0, 30, {legacy_match}, [](Lidar& l) {
         load_tree(l, {semantic_object("Loop", "Loop")});
         l.legacy_rules = {legacy_rule(30, "Loop")};
     }},
    // After a failed load parent_index can be shorter than objects: Wheel then has no parent
    // entry, so Street is not on its chain.
    {"parent_index_shorter_than_objects", wheel, 0, 30, {legacy_match}, [](Lidar& l) {
         l.parent_index.resize(wheel);
         l.legacy_rules = {legacy_rule(20, "Street"), legacy_rule(30, "Wheel")};
     }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cascade, LabelCascadeTest, ::testing::ValuesIn(cascade_cases),
                         [](const ::testing::TestParamInfo<CascadeCase>& info) {
                             return info.param.name;
                         });

TEST(FindClassRuleTest, OnlyTheFirstQualifyingRuleCounts) {
    const std::vector<FlexibleClassRule> rules = {
        RuleBuilder(1).for_class(3, RuleScope::object),
        RuleBuilder(2),  // no class id: never found by class
        RuleBuilder(-5).for_class(3),
        RuleBuilder(9).for_class(3),
        RuleBuilder(0).for_class(6, RuleScope::face),
        RuleBuilder(4).for_class(6, RuleScope::object),
    };
    // The first rule for class 3 is of object scope; on faces the general rule with label -5
    // comes first, and its negative label does not let the later label 9 count.
    EXPECT_EQ(find_class_rule(rules, 3, RuleScope::object), 1);
    EXPECT_EQ(find_class_rule(rules, 3, RuleScope::face), -5);
    EXPECT_EQ(find_class_rule(rules, 6, RuleScope::face), 0);
    EXPECT_EQ(find_class_rule(rules, 6, RuleScope::object), 4);
    EXPECT_EQ(find_class_rule(rules, 7, RuleScope::object), -1);
    // A rule without a class id is found for no class, 0 included.
    EXPECT_EQ(find_class_rule({RuleBuilder(2)}, 0, RuleScope::face), -1);
    EXPECT_EQ(find_class_rule({}, 3, RuleScope::face), -1);
}

}  // namespace
}  // namespace korvex
