"""korvex-scan --explain and explain_labels: the label each object gets and what gave it."""

import numpy as np
import pytest
import yaml

from korvex_tools import Scene
from korvex_tools.cli import main
from korvex_tools.scene.explain import explain_labels
from support.gltf_street import write_street

pytestmark = pytest.mark.quick

RULES = [
    {"label": 5, "Parents": ["^Roof$", "^Building_"]},
    {"label": 4, "Parent": "^Building_", "Exclude": ["Glass"]},
    {"label": 0, "Parent": "^Bench"},
    {"id": 7, "label": "pole", "search_name": "Streetlights"},
    {"default_label": 12},
]


def tree_scene(objects, prim_class_ids=None):
    """One triangle per object; ``objects`` is [(name, parent, class_id)]."""
    semantics = [
        {"id": i, "name": n, "parent": p, "class": "", "class_id": c}
        for i, (n, p, c) in enumerate(objects)
    ]
    count = len(objects)
    vertices = np.array(
        [[3 * i + dx, dy, 0] for i in range(count) for dx, dy in ((0, 0), (1, 0), (0, 1))]
    )
    return Scene(
        vertices,
        np.arange(3 * count).reshape(-1, 3),
        np.arange(count),
        semantics,
        prim_class_ids=prim_class_ids,
    )


def test_each_object_gets_the_label_of_the_first_rule_that_matches():
    scene = tree_scene(
        [
            ("Building_1", None, 0),
            ("Roof", "Building_1", 0),
            ("Glass", "Building_1", 0),
            ("Wall", "Building_1", 0),
            ("Bench_2", None, 0),
            ("Streetlights", None, 0),
            ("Lamp", "Streetlights", 0),
            ("Car", None, 6),
            ("Rock", None, 0),
        ]
    )
    explained = {item.name: item for item in explain_labels(scene, RULES)}
    assert {name: (item.label, item.source) for name, item in explained.items()} == {
        "Building_1": (4, "rule 1"),
        "Roof": (5, "rule 0"),  # Roof under a Building_: both patterns of `Parents` hold
        "Glass": (-1, "nothing (unclassified)"),  # rule 1 excludes it, rule 0 needs a Roof
        "Wall": (4, "rule 1"),
        "Bench_2": (12, "rule 2"),
        "Streetlights": (7, "rule 3"),
        "Lamp": (7, "rule 3"),  # a legacy rule matches an ancestor's name
        "Car": (6, "object class 6 itself"),
        "Rock": (-1, "nothing (unclassified)"),
    }
    assert explained["Bench_2"].default_applied and not explained["Wall"].default_applied


def test_triangle_classes_are_explained_per_class():
    scene = tree_scene([("Facade", None, 0), ("Door", None, 0)], prim_class_ids=[3, 0])
    explained = explain_labels(
        scene, [{"label": 9, "face_class_id": 3, "Parent": "^$x"}, {"label": 2, "Parent": "^Door$"}]
    )
    assert [(item.name, item.triangle_class, item.label, item.source) for item in explained] == [
        ("Facade", 3, 9, "triangle class 3 through rule 0"),
        ("Door", 0, 2, "rule 1"),
    ]


def test_korvex_scan_explain_lists_every_object_and_scans_nothing(tmp_path, capsys):
    rules = tmp_path / "rules.yaml"
    rules.write_text(
        yaml.safe_dump(
            [
                {"label": 3, "label_name": "vehicle", "Parent": "^Car$"},
                {"label": 9, "catch_all": True},
            ]
        )
    )
    street = write_street(tmp_path / "street.gltf")
    out = tmp_path / "out"
    assert main([str(street), "--rules", str(rules), "--explain", "--out", str(out)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["id", "object", "label", "given", "by"]
    table = {line.split()[1]: line for line in lines[1:] if line.strip()}
    assert table["Road"].split()[2:] == ["1", "road", "object", "class", "1", "itself"]
    assert table["Street"].split()[2:] == ["9", "rule", "1"]
    assert [line.split()[1] for line in lines[1:]].count("Car") == 2
    assert not out.exists()
