// The label cascade as scans run it: each case loads a configuration through the setters and scans
// one ray onto one triangle, so the label comes from the label cache that the setters built.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "label_oracle.h"
#include "scan/scan.h"
#include "test_support.h"

namespace korvex {
namespace {

using testing::legacy_rule;
using testing::load_face_classes;
using testing::load_face_map;
using testing::load_object_map;
using testing::load_rules;
using testing::load_tree;
using testing::Mesh;
using testing::rows_view;
using testing::RuleBuilder;
using testing::semantic_object;

// Street <- Car <- Wheel, all without class; Sign of object class 5; Crate of class -2.
enum : int32_t { street, car, wheel, sign, crate, object_count };

constexpr int32_t face_class = 4;
constexpr int32_t sign_class = 5;

// The triangles of the strip, each of one object: two ids lie outside the tree.
enum Triangle : uint32_t {
    on_wheel,
    on_sign,
    on_street,
    on_car,
    on_crate,
    on_object_minus_one,
    on_object_past_the_tree,
    on_wheel_too,
    triangle_count
};
const std::vector<int32_t> triangle_objects = {
    wheel, sign, street, car, crate, -1, object_count, wheel,
};

// Four unit cells in a row, two triangles each (see testing::grid_mesh), of the objects above.
Mesh strip() {
    Mesh mesh = testing::grid_mesh(4, 1, [](int, int) { return 0; });
    mesh.object_ids = triangle_objects;
    return mesh;
}

// A ray straight down into the inside of one triangle of the strip.
std::vector<float> origin_above(uint32_t triangle) {
    const float cell = static_cast<float>(triangle / 2);
    return triangle % 2 == 0 ? std::vector<float>{cell + 0.7f, 0.3f, 1.0f}
                             : std::vector<float>{cell + 0.3f, 0.7f, 1.0f};
}

// Face class 4 on one triangle, none on the others.
std::vector<int32_t> face_class_on(uint32_t triangle) {
    std::vector<int32_t> classes(triangle_count, 0);
    classes[triangle] = face_class;
    return classes;
}

// One hit: the triangle, the label a scan gives it and the counters it moves besides total_hits
// and its histogram bin (each named counter once), under the configuration that `configure` adds
// to the fixture's tree.
struct CascadeCase {
    const char* name;
    Triangle triangle;
    int32_t label;
    std::vector<Counter> counted;
    std::function<void(Lidar&)> configure;
};

void PrintTo(const CascadeCase& c, std::ostream* os) { *os << c.name; }

class LabelCascadeTest : public ::testing::TestWithParam<CascadeCase> {
  protected:
    LabelCascadeTest() : lidar(strip().arrays(), 1) {
        load_tree(lidar, {semantic_object("Street"), semantic_object("Car", "Street"),
                          semantic_object("Wheel", "Car"), semantic_object("Sign", "", sign_class),
                          semantic_object("Crate", "Street", -2)});
    }

    Lidar lidar;
};

TEST_P(LabelCascadeTest, ScanGivesTheLabelAndCountsItsOutcome) {
    const CascadeCase& c = GetParam();
    c.configure(lidar);
    const std::vector<float> origin = origin_above(c.triangle);
    const std::vector<float> down = {0.0f, 0.0f, -1.0f};
    const auto rows = scan_with_info(lidar.scan_target(), rows_view(origin, 3), rows_view(down, 3));
    EXPECT_EQ((*rows)[3], static_cast<float>(triangle_objects[c.triangle]));
    EXPECT_EQ((*rows)[4], static_cast<float>(c.label));

    LocalCounts expected;
    for (Counter counter : c.counted) expected.count(counter);
    expected.count(total_hits);
    expected.count_label(c.label);
    const StatsSnapshot stats = read_stats(lidar.stats);
    for (std::size_t i = 0; i < counter_count; ++i) {
        EXPECT_EQ(static_cast<uint32_t>(stats.counters[i]), expected.counters[i])
            << counter_names[i];
    }
    for (std::size_t bin = 0; bin < label_bin_count; ++bin) {
        EXPECT_EQ(static_cast<uint32_t>(stats.label_hist[bin]), expected.label_hist[bin])
            << "bin " << bin;
    }

    // The plain cascade that the property tests compare the cache with agrees on every case.
    LocalCounts oracle;
    EXPECT_EQ(testing::scan_label(lidar.tables(), triangle_objects[c.triangle],
                                  static_cast<int32_t>(c.triangle), oracle),
              c.label);
    EXPECT_EQ(oracle.counters, expected.counters);
}

// clang-format off
const CascadeCase cascade_cases[] = {
    // Face path.
    {"face_rule_general", on_wheel, 7, {face_src, face_via_rule}, [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_rules(l, {RuleBuilder(7).for_class(face_class)});
     }},
    {"face_rule_face_scope", on_wheel, 7, {face_src, face_via_rule}, [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_rules(l, {RuleBuilder(7).for_class(face_class, RuleScope::face)});
     }},
    // The rule's label 0 is what the default label then replaces.
    {"face_rule_label_zero_is_a_rule_label", on_wheel, 7,
     {face_src, face_via_rule, default_applied}, [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_rules(l, {RuleBuilder(0).for_class(face_class), DefaultLabel{7}});
     }},
    {"negative_first_face_rule_falls_to_map", on_wheel, 11, {face_src, face_via_map},
     [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_rules(l, {RuleBuilder(-1).for_class(face_class),
                        RuleBuilder(9).for_class(face_class)});
         load_face_map(l, {{face_class, 11}});
     }},
    {"negative_first_face_rule_without_map_is_direct", on_wheel, face_class,
     {face_src, face_direct}, [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_rules(l, {RuleBuilder(-1).for_class(face_class),
                        RuleBuilder(9).for_class(face_class)});
     }},
    {"object_scope_rule_unused_on_face", on_wheel, face_class, {face_src, face_direct},
     [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_rules(l, {RuleBuilder(7).for_class(face_class, RuleScope::object)});
     }},
    {"rule_for_other_class_unused_on_face", on_wheel, face_class, {face_src, face_direct},
     [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_rules(l, {RuleBuilder(7).for_class(face_class + 1), RuleBuilder(8)});
     }},
    {"face_map", on_wheel, 12, {face_src, face_via_map}, [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_face_map(l, {{face_class, 12}});
         load_object_map(l, {{face_class, 13}});
     }},
    {"face_map_value_minus_one", on_wheel, -1, {face_src, face_via_map}, [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_face_map(l, {{face_class, -1}});
     }},
    {"face_map_value_zero", on_wheel, 0, {face_src, face_via_map}, [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_face_map(l, {{face_class, 0}});
     }},
    {"face_direct_uses_only_the_face_map", on_wheel, face_class, {face_src, face_direct},
     [](Lidar& l) {
         load_face_classes(l, face_class_on(on_wheel));
         load_object_map(l, {{face_class, 13}});
     }},
    {"face_path_never_looks_at_the_object", on_object_minus_one, face_class,
     {face_src, face_direct},
     [](Lidar& l) { load_face_classes(l, face_class_on(on_object_minus_one)); }},

    // Into the object: no face class for the hit triangle.
    {"face_class_zero_falls_to_object", on_sign, sign_class, {object_src, object_direct},
     [](Lidar& l) { load_face_classes(l, face_class_on(on_wheel)); }},
    {"negative_face_class_falls_to_object", on_sign, sign_class, {object_src, object_direct},
     [](Lidar& l) { load_face_classes(l, std::vector<int32_t>(triangle_count, -3)); }},
    {"empty_face_table_falls_to_object", on_sign, sign_class, {object_src, object_direct},
     [](Lidar&) {}},

    // Object path.
    {"object_rule_general", on_sign, 8, {object_src, object_via_rule},
     [](Lidar& l) { load_rules(l, {RuleBuilder(8).for_class(sign_class)}); }},
    {"object_rule_object_scope", on_sign, 8, {object_src, object_via_rule}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(8).for_class(sign_class, RuleScope::object)});
     }},
    {"face_scope_rule_unused_on_object", on_sign, sign_class, {object_src, object_direct},
     [](Lidar& l) {
         load_rules(l, {RuleBuilder(8).for_class(sign_class, RuleScope::face)});
     }},
    {"negative_first_object_rule_falls_to_map", on_sign, 14, {object_src, object_via_map},
     [](Lidar& l) {
         load_rules(l, {RuleBuilder(-2).for_class(sign_class),
                        RuleBuilder(9).for_class(sign_class)});
         load_object_map(l, {{sign_class, 14}});
     }},
    {"object_map_value_zero", on_sign, 0, {object_src, object_via_map},
     [](Lidar& l) { load_object_map(l, {{sign_class, 0}}); }},
    {"object_direct_uses_only_the_object_map", on_sign, sign_class, {object_src, object_direct},
     [](Lidar& l) { load_face_map(l, {{sign_class, 15}}); }},
    {"object_map_value_equal_to_default_label", on_sign, 6,
     {object_src, object_via_map, default_applied}, [](Lidar& l) {
         load_rules(l, {DefaultLabel{6}});
         load_object_map(l, {{sign_class, 6}});
     }},

    // Object ids outside the tree end unclassified, whatever the rules say.
    {"object_id_minus_one", on_object_minus_one, -1, {unclassified},
     [](Lidar& l) { load_rules(l, {RuleBuilder(4)}); }},
    {"object_id_equal_to_count", on_object_past_the_tree, -1, {unclassified},
     [](Lidar& l) { load_rules(l, {legacy_rule(20, "Street")}); }},
    {"no_semantics_loaded", on_street, -1, {unclassified},
     [](Lidar& l) { load_tree(l, {}); }},

    // Flexible rules by name: neither class id nor scope takes part.
    {"rule_without_patterns_matches_by_name", on_wheel, 4, {regex_match},
     [](Lidar& l) { load_rules(l, {RuleBuilder(4).for_class(99)}); }},
    {"face_rule_matches_by_name", on_wheel, 6, {regex_match}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(6).for_class(sign_class, RuleScope::face).parents({"Street"})});
     }},
    {"first_matching_name_rule_wins", on_wheel, 6, {regex_match}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(3).parents({"Truck"}), RuleBuilder(6).parents({"Car"}),
                        RuleBuilder(8)});
     }},
    {"excluded_name_rule_is_skipped", on_wheel, 6, {regex_match}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(3).parents({"Car"}).excludes({"Street"}),
                        RuleBuilder(6).parents({"Car"})});
     }},
    {"name_rule_label_zero_takes_the_default", on_wheel, 7, {regex_match, default_applied},
     [](Lidar& l) { load_rules(l, {RuleBuilder(0), DefaultLabel{7}}); }},
    {"name_rule_label_zero_without_default", on_wheel, 0, {regex_match},
     [](Lidar& l) { load_rules(l, {RuleBuilder(0)}); }},
    {"negative_object_class_goes_by_name", on_crate, 9, {regex_match}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(9).for_class(-2).parents({"Crate"})});
         load_object_map(l, {{-2, 16}});
     }},
    {"negative_name_rule_hands_over_to_legacy", on_wheel, 20, {legacy_match}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(-1).parents({"Car"}), RuleBuilder(8).parents({"Car"}),
                        legacy_rule(20, "Street")});
     }},
    {"negative_name_rule_without_legacy", on_wheel, -1, {unclassified}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(-1).parents({"Car"}), RuleBuilder(8)});
     }},

    // Legacy rules: rule order first, chain order second.
    {"legacy_on_grandparent", on_wheel, 20, {legacy_match}, [](Lidar& l) {
         load_rules(l, {legacy_rule(30, "Truck"), legacy_rule(20, "Street")});
     }},
    {"earlier_legacy_rule_wins_over_nearer_name", on_wheel, 20, {legacy_match}, [](Lidar& l) {
         load_rules(l, {legacy_rule(20, "Street"), legacy_rule(30, "Wheel")});
     }},
    {"legacy_by_search_name", on_wheel, 21, {legacy_match},
     [](Lidar& l) { load_rules(l, {legacy_rule(21, "Vehicle", "Car")}); }},
    {"legacy_rule_negative_id", on_wheel, -5, {legacy_match},
     [](Lidar& l) { load_rules(l, {legacy_rule(-5, "Car")}); }},
    {"nothing_matches", on_wheel, -1, {unclassified}, [](Lidar& l) {
         load_rules(l, {RuleBuilder(3).parents({"Truck"}), legacy_rule(30, "Truck")});
     }},

    // Trees that the walks must survive.
    {"self_parent_ends_unclassified", on_street, -1, {unclassified}, [](Lidar& l) {
         load_tree(l, {semantic_object("Loop", "Loop")});
         load_rules(l, {RuleBuilder(3).parents({"Truck"}), legacy_rule(30, "Truck")});
     }},
    {"self_parent_matches_own_name", on_street, 30, {legacy_match}, [](Lidar& l) {
         load_tree(l, {semantic_object("Loop", "Loop")});
         load_rules(l, {legacy_rule(30, "Loop")});
     }},
    // A load that fails at its fourth element keeps three records and the two-entry parent_index
    // of the load before: Wheel then has no parent entry, so Street is not on its chain.
    {"parent_index_shorter_than_objects", on_wheel, 30, {legacy_match}, [](Lidar& l) {
         load_tree(l, {semantic_object("Street"), semantic_object("Car", "Street")});
         EXPECT_THROW(set_semantics(l, testing::list_reader(
                                           std::vector<SemanticObject>{
                                               semantic_object("Street"),
                                               semantic_object("Car", "Street"),
                                               semantic_object("Wheel", "Car"),
                                               semantic_object("Sign")},
                                           3)),
                      std::runtime_error);
         load_rules(l, {legacy_rule(20, "Street"), legacy_rule(30, "Wheel")});
     }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cascade, LabelCascadeTest, ::testing::ValuesIn(cascade_cases),
                         [](const ::testing::TestParamInfo<CascadeCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace korvex
