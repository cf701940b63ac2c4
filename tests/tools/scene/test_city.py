"""The procedural city: its budget, determinism, object tree, rules, and what a scan of it finds."""

import re

import numpy as np
import pytest

from korvex_tools import (
    CITY_CLASS_NAMES,
    GridSensor,
    Pose,
    SpinningSensor,
    ToolsError,
    generate_city,
    scan,
)
from korvex_tools.sensing.results import hit_points

pytestmark = pytest.mark.quick


@pytest.mark.parametrize("budget", [10_000, 60_000, 400_000, 2_500_000])
def test_the_triangle_count_follows_the_budget(budget):
    city = generate_city(budget, seed=2)
    assert abs(city.triangle_count - budget) <= 0.05 * budget
    assert len(city.prim_obj_ids) == len(city.prim_class_ids) == city.triangle_count
    assert int(city.indices.max()) < len(city.vertices)


def test_the_same_seed_gives_the_same_city_and_another_seed_another():
    a, b, c = (
        generate_city(20_000, seed=4),
        generate_city(20_000, seed=4),
        generate_city(20_000, seed=5),
    )
    assert np.array_equal(a.vertices, b.vertices) and np.array_equal(a.prim_obj_ids, b.prim_obj_ids)
    assert a.semantics == b.semantics
    assert not (len(a.vertices) == len(c.vertices) and np.array_equal(a.vertices, c.vertices))


@pytest.mark.parametrize(
    "budget, message", [(4999, "at least 5000"), (2.5e4, "whole number"), (True, "whole number")]
)
def test_budgets_out_of_range_are_refused(budget, message):
    with pytest.raises(ToolsError, match=message):
        generate_city(budget)


def test_the_object_tree_links_every_name_to_one_parent(small_city):
    nodes = small_city.semantics
    names = [n["name"] for n in nodes]
    parents = {n["parent"] for n in nodes} - {None}
    assert all(names.count(p) == 1 for p in parents)
    assert [n["id"] for n in nodes] == list(range(len(nodes)))
    assert [n["name"] for n in nodes if n["parent"] is None] == ["City"]
    by_name = {n["name"]: n for n in nodes}

    def chain(node):
        while node is not None:
            yield node["name"]
            node = by_name.get(node["parent"])

    roof = next(n for n in nodes if n["name"] == "Roof")
    assert re.fullmatch(r"Roof Building_(\d+)_\d Block_\1 City", " ".join(chain(roof)))
    wheel = next(n for n in nodes if n["name"] == "Wheel_0")
    assert list(chain(wheel))[1:] == ["Car_0", "Traffic", "City"]
    # Only road markings carry a triangle class.
    marked = small_city.prim_class_ids != 0
    assert set(small_city.prim_class_ids[marked]) == {11}
    assert {names[i] for i in small_city.prim_obj_ids[marked]} <= {
        n for n in names if n.startswith("Road_")
    }


def test_a_street_scan_finds_the_classes_by_every_way_of_labelling(small_city):
    lidar = small_city.make_lidar()
    sensor = SpinningSensor.from_fov(32, (-25.0, 15.0), azimuth_resolution_deg=0.5)
    labels = set()
    for x in (8.0, 30.0, 52.0):
        start = Pose.from_position_yaw((x, small_city.start[1], small_city.start[2]))
        labels |= set(hit_points(scan(lidar, sensor, start)).label.tolist())
    top_down = GridSensor(
        columns=200, rows=200, horizontal_fov_deg=100.0, vertical_fov_deg=100.0, max_range=500.0
    )
    above = Pose.from_position_quaternion(
        (36.0, 36.0, 120.0), (np.cos(np.pi / 4), 0.0, np.sin(np.pi / 4), 0.0)
    )
    labels |= set(hit_points(scan(lidar, top_down, above)).label.tolist())
    assert {1, 2, 3, 4, 5, 6, 7, 9, 11} <= labels
    assert labels <= set(CITY_CLASS_NAMES)
    stats = lidar.get_and_reset_stats()
    for way in ("face_direct", "object_direct", "regex_match", "legacy_match"):
        assert stats[way] > 0, way
    assert stats["unclassified"] == 0
    assert lidar.get_class_map() == {7: "pole", 10: "pedestrian"}
