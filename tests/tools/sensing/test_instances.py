"""Instances from the Lidar's own tables: its tree as it links it, its rules and its matcher, on
trees in any order."""

import numpy as np
import pytest

from korvex_tools import Pose, Realism, RuleError, Scene, apply_rules, preset, scan_frame
from korvex_tools.sensing.instances import instance_table

OBJECTS = 8_000


def test_the_empty_parent_name_is_looked_up_as_the_lidar_links_it():
    # An empty parent name used to mean "no parent" here while the Lidar looks it up like any
    # other name: with an object named "", every object without a parent is its child, and the
    # label rules walk through it. Instances now follow the Lidar.
    semantics = [
        {"id": 0, "name": "", "class_id": 4},
        {"id": 1, "name": "Post"},
        {"id": 2, "name": "Cap", "parent": "Post"},
        {"id": 3, "name": "Rock", "parent": ""},
    ]
    np.testing.assert_array_equal(instance_table(semantics), [0, 0, 0, 0])
    without = [{**node, "name": node["name"] or "Root"} for node in semantics]
    np.testing.assert_array_equal(instance_table(without), [0, -1, -1, -1])


def chain(count, root_class=0, cycle=False):
    """Objects listed children first: object i is the child of object i + 1; the last one is
    the root (with ``root_class``), or with ``cycle`` the child of the first."""
    return [
        {
            "id": i,
            "name": f"Node_{i}",
            "parent": f"Node_{i + 1}" if i + 1 < count else ("Node_0" if cycle else None),
            "class_id": root_class if i + 1 == count else 0,
        }
        for i in range(count)
    ]


@pytest.mark.parametrize(
    "semantics, expected",
    [
        (chain(OBJECTS, root_class=3), np.full(OBJECTS, OBJECTS - 1)),
        (chain(OBJECTS), np.full(OBJECTS, -1)),
        (chain(OBJECTS, cycle=True), np.full(OBJECTS, -1)),
        (chain(OBJECTS, root_class=3, cycle=True), np.full(OBJECTS, OBJECTS - 1)),
    ],
    ids=["children first", "no class", "cycle", "cycle with a class"],
)
def test_deep_trees_listed_children_first_or_in_a_cycle(semantics, expected):
    np.testing.assert_array_equal(instance_table(semantics), expected)


CAR, NOBODY = [0, 0, -1], [-1, -1, -1]


@pytest.mark.parametrize(
    "rule, expected",
    [
        ({"label": 6, "Parent": "^car_"}, CAR),
        ({"label": 6, "Parent": "^car_", "regex_case_insensitive": False}, NOBODY),
        # The Lidar folds ASCII letters only, and knows the bracket classes of its grammar.
        ({"label": 6, "Parent": "^ä"}, NOBODY),
        ({"label": 6, "Parent": "^[[:upper:]]ar_"}, CAR),
        # Only the first pattern names an object; the others test its chain.
        ({"label": 6, "Parents": ["^Body$", "^Car_"]}, [-1, 1, -1]),
        ({"label": 6, "Parent2": "^Car_"}, NOBODY),
        ({"id": 7, "label": "car", "search_name": "Car_1"}, [-1, 1, -1]),
    ],
)
def test_a_rule_names_an_object_as_the_lidars_matcher_finds_it(rule, expected):
    semantics = [{"id": 0, "name": "Car_1"}, {"id": 1, "name": "Body", "parent": "Car_1"}]
    semantics += [{"id": 2, "name": "Ärger"}]
    np.testing.assert_array_equal(instance_table(semantics, [rule]), expected)


def test_the_instance_field_follows_the_rules_the_lidar_holds():
    vertices = np.array([[10, -50, -50], [10, 50, -50], [10, 50, 50], [10, -50, 50]], np.float32)
    semantics = [{"id": 0, "name": "Car_1"}, {"id": 1, "name": "Body", "parent": "Car_1"}]
    scene = Scene(vertices, [[0, 1, 2], [0, 2, 3]], [1, 1], semantics)
    sensor = preset("spin-16").with_realism(Realism(fields=("instance",)))
    lidar = scene.make_lidar()

    def instances():
        frame = scan_frame(lidar, sensor, Pose.from_position_yaw((0, 0, 0)), scene=scene)
        hits = ~np.isnan(frame.rows[:, 0])
        assert hits.sum() > 100
        return set(frame.fields["instance"][hits].tolist())

    assert instances() == {-1}
    apply_rules(lidar, [{"label": 6, "Parent": "^Car_"}])
    assert instances() == {0}


def test_a_name_too_long_to_search_is_a_rule_error():
    semantics = [{"id": 0, "name": "x" * 20_000, "class_id": 3}, {"id": 1, "name": "Car_1"}]
    # An object with a class of its own needs no search, as in the Lidar's label cascade.
    np.testing.assert_array_equal(
        instance_table(semantics, [{"label": 6, "Parent": "^Car_"}]), [0, 1]
    )
    semantics[0]["class_id"] = 0
    with pytest.raises(RuleError) as raised:
        instance_table(semantics, [{"label": 6, "Parent": "^Car_"}])
    assert str(raised.value) == (
        "the instance table: object name of 20000 bytes is longer than the 16384 bytes that class "
        "rule patterns are searched in"
    )
