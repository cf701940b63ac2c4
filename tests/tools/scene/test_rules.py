"""Rule elements parsed into typed values, as the module reads them; the one Lidar builder and the
errors it turns the module's refusals into."""

import dataclasses

import numpy as np
import pytest

from korvex_tools import RuleError, SceneFileError, apply_rules
from korvex_tools import _lidar_names as lidar_keys
from korvex_tools.scene.explain import explain_labels
from korvex_tools.scene.lidar_builder import build_lidar
from korvex_tools.scene.rules import (
    DefaultLabel,
    FlexibleRule,
    LegacyRule,
    default_label,
    parse_rule,
    parse_rules,
    rule_label_names,
)
from support.meshes import build, strip_mesh, strip_rays

from .test_explain import tree_scene


@pytest.mark.parametrize(
    "element, kind, fields",
    [
        ({"default_label": 12}, DefaultLabel, {"label": 12}),
        ({"DefaultLabel": 3}, DefaultLabel, {"label": 3}),
        (
            {"id": 7, "label": "pole", "search_name": "Lights"},
            LegacyRule,
            {"id": 7, "label": "pole", "search_name": "Lights"},
        ),
        ({"id": 7, "label": "pole"}, LegacyRule, {"id": 7, "search_name": None}),
        (
            {"label": 4, "Parent": "^Roof", "label_name": "roof"},
            FlexibleRule,
            {"label": 4, "label_name": "roof"},
        ),
        ({"label": -1, "catch_all": True}, FlexibleRule, {"label": -1, "label_name": None}),
    ],
)
def test_each_element_is_parsed_into_its_kind(element, kind, fields):
    rule = parse_rule(element)
    assert type(rule) is kind
    assert {name: getattr(rule, name) for name in fields} == fields
    assert rule.element == element and rule.element is not element


@pytest.mark.parametrize(
    "element, kind, label",
    [
        # The default label replaces the 0 that the flexible rule after it gives.
        ({"default_label": 5}, DefaultLabel, 5),
        ({"DefaultLabel": 5}, DefaultLabel, 5),
        # Without a search name a legacy rule labels the object its text names.
        ({"id": 7, "label": "Thing"}, LegacyRule, 7),
        ({"id": 7, "label": "pole", "search_name": "Thing"}, LegacyRule, 7),
        ({"label": 3, "Parent": "^thing$"}, FlexibleRule, 3),
    ],
)
def test_the_module_takes_each_element_for_the_kind_the_parser_gives(element, kind, label):
    rules = [element]
    if kind is DefaultLabel:
        rules.append({lidar_keys.LABEL: 0, "Parent": "Thing"})
    assert type(parse_rules(rules)[0]) is kind
    lidar = dataclasses.replace(tree_scene([("Thing", None, 0)]), rules=rules).make_lidar()
    origin = np.array([[0.25, 0.25, 1.0]], np.float32)
    assert lidar.scan_with_info(origin, np.array([[0, 0, -1]], np.float32))[0, 4] == label


def test_relabelled_rules_keep_their_other_keys():
    legacy, flexible = parse_rules(
        [{"id": 7, "label": "pole", "search_name": "Lights"}, {"label": 4, "Parent": "^Roof"}]
    )
    assert legacy.relabelled(0).element == {"id": 0, "label": "pole", "search_name": "Lights"}
    assert flexible.relabelled(2).element == {"label": 2, "Parent": "^Roof"}
    assert legacy.element["id"] == 7  # the parsed rule is unchanged


def test_label_names_come_from_rules_of_either_kind_first_one_wins():
    rules = parse_rules(
        [
            {"label": 5, "Parent": "a", "label_name": "roof"},
            {"id": 7, "label": "pole"},
            {"label": 5, "Parent": "b"},
            {"default_label": 12},
        ]
    )
    assert rule_label_names(rules) == {5: "roof", 7: "pole"}
    assert rule_label_names([rule.element for rule in rules]) == {5: "roof", 7: "pole"}


def test_the_last_default_label_is_the_one_the_lidar_keeps():
    # Explanations took the first of two default labels while the Lidar keeps the last, so an
    # object the default label relabelled was explained as if it had not been.
    rules = [{"default_label": -1}, {"label": 0, "Parent": "^Bench"}, {"default_label": 12}]
    assert default_label(parse_rules(rules)) == 12
    (bench,) = explain_labels(tree_scene([("Bench_1", None, 0)]), rules)
    assert (bench.label, bench.default_applied) == (12, True)


def test_a_pattern_the_kernel_refuses_is_a_rule_error_naming_its_source():
    scene = tree_scene([("Car", None, 0)])
    refused = [{"label": 1, "Parent": "("}]
    message = "the rules were refused: Mismatched '(' and ')' in regular expression"
    with pytest.raises(RuleError) as raised:
        apply_rules(scene.make_lidar(), refused, "mine.yaml")
    assert str(raised.value) == f"mine.yaml: {message}"
    for refuse in (
        dataclasses.replace(scene, rules=refused).make_lidar,
        dataclasses.replace(scene, rules=refused).tables_lidar,
        lambda: explain_labels(scene, refused),
    ):
        with pytest.raises(RuleError) as raised:
            refuse()
        assert str(raised.value) == message


def test_scene_data_the_module_refuses_is_a_scene_file_error():
    scene = tree_scene([("Car", None, 0)])
    scene.semantics[0]["id"] = "one"
    with pytest.raises(SceneFileError) as raised:
        scene.make_lidar()
    assert str(raised.value) == (
        "the scene was refused: Unable to cast Python instance of type <class 'str'> to C++ type "
        "'int'"
    )
    vertices, indices, objects = strip_mesh([0, 1])
    with pytest.raises(SceneFileError) as raised:
        build_lidar(
            vertices,
            indices,
            objects,
            [{"id": 0, "name": "a"}, {"id": 1, "name": "b"}],
            prim_class_ids=np.zeros(5, np.int32),
        )
    assert str(raised.value) == "the scene was refused: prim_class_ids must be length M (tri count)"


def test_the_builder_loads_class_maps_and_rules():
    vertices, indices, objects = strip_mesh([0, 1])
    lidar = build_lidar(
        vertices,
        indices,
        objects,
        [{"id": 0, "name": "a", "class_id": 3}, {"id": 1, "name": "b"}],
        object_class_map={3: 30},
        rules=parse_rules([{"label": 8, "Parent": "^b$"}]),
    )
    reference = build(vertices, indices, objects)
    reference.set_semantics([{"id": 0, "name": "a", "class_id": 3}, {"id": 1, "name": "b"}])
    reference.set_object_class_map({3: 30})
    reference.set_class_rules([{"label": 8, "Parent": "^b$"}])
    np.testing.assert_array_equal(
        lidar.scan_with_info(*strip_rays(2)), reference.scan_with_info(*strip_rays(2))
    )
    assert lidar.get_and_reset_stats()["object_via_map"] == 1
