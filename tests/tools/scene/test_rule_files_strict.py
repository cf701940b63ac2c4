"""Strict rule files: unknown keys, rules without patterns, values of the wrong type, label
names."""

import dataclasses

import pytest
import yaml

from korvex_tools import ToolsError, check_rules, load_rules, load_scene
from korvex_tools.output.labels import label_names, rule_label_names

pytestmark = pytest.mark.quick


def load(tmp_path, content):
    path = tmp_path / "rules.yaml"
    path.write_text(yaml.safe_dump(content))
    return path, lambda: load_rules(path)


@pytest.mark.parametrize(
    "rule, message",
    [
        # A typo of `Parent` became a rule without a pattern, which labelled every object.
        (
            {"label": 4, "parent": "^Building_"},
            "unknown key `parent` of a rule (did you mean `Parent`?)",
        ),
        (
            {"label": 4, "Parent": "^Building_", "name": "building"},
            "unknown key `name` of a rule (did you mean `label_name`?)",
        ),
        (
            {"label": 4, "Exclud": ["Glass"], "Parent": "x"},
            "unknown key `Exclud` of a rule (did you mean `Exclude`?)",
        ),
        (
            {"id": 7, "label": "pole", "search": "Streetlights"},
            "unknown key `search` of a legacy rule (did you mean `search_name`?)",
        ),
        (
            {"default_label": 12, "label": 3},
            "unknown key `label` of a default label (did you mean `default_label`?)",
        ),
    ],
)
def test_an_unknown_key_is_refused_with_the_file_the_rule_and_a_close_match(
    tmp_path, rule, message
):
    path, read = load(tmp_path, [{"label": 1, "Parent": "^Road"}, rule])
    with pytest.raises(ToolsError) as error:
        read()
    assert str(error.value).startswith(f"{path}: rule 1: {message}; known keys: ")


def test_a_rule_without_a_pattern_is_refused_unless_it_says_catch_all(tmp_path):
    path, read = load(tmp_path, [{"label": 4}])
    with pytest.raises(ToolsError) as error:
        read()
    assert str(error.value) == (
        f"{path}: rule 0: a rule without a pattern labels every object; give it `Parent` or "
        "`Parents`, "
        "or write `catch_all: true` if every object is meant"
    )
    assert check_rules([{"label": 4, "catch_all": True}]) == [{"label": 4, "catch_all": True}]
    assert check_rules([{"label": 4, "Exclude": "Glass"}])  # an exclusion is a pattern


@pytest.mark.parametrize(
    "rule, message",
    [
        (
            {"label": 4, "catch_all": True, "Parent": "x"},
            "rule 0: `catch_all` labels every object; it takes no patterns",
        ),
        ({"label": 4, "catch_all": False}, "rule 0: a rule without a pattern labels every object"),
        ({"label": 4, "catch_all": "yes"}, "rule 0: `catch_all` must be true or false, not 'yes'"),
        # A tuple or a number in a pattern list was ignored without a word: the rule matched
        # every object.
        (
            {"label": 4, "Parents": ("^Roof$",)},
            "rule 0: `Parents` must be a pattern or a list of patterns (text), not tuple",
        ),
        (
            {"label": 4, "Parent": "x", "Exclude": ("Glass",)},
            "rule 0: `Exclude` must be a pattern or a list of patterns (text), not tuple",
        ),
        (
            {"label": 4, "Parent": "x", "NotParents": 3},
            "rule 0: `NotParents` must be a pattern or a list of patterns (text), not int",
        ),
        ({"label": 4, "Parent": 3}, "rule 0: `Parent` must be one pattern (text), not int"),
        ({"label": 4, "Parent": "x", "label_name": 5}, "rule 0: `label_name` must be text, not 5"),
    ],
)
def test_values_of_the_wrong_type_are_refused_with_the_rule_and_key(rule, message):
    with pytest.raises(ToolsError) as error:
        check_rules([rule])
    assert str(error.value).startswith(message)


def test_apply_rules_and_scenes_check_what_python_callers_give(small_city):
    from korvex_tools import apply_rules

    lidar = small_city.make_lidar()
    with pytest.raises(ToolsError, match=r"^rules: rule 0: `Parents` must be a pattern"):
        apply_rules(lidar, [{"label": 4, "Parents": ("^Roof$",)}])
    scene = dataclasses.replace(
        small_city, rules=[{"label": 4, "Exclude": ("Glass",), "Parent": "x"}]
    )
    with pytest.raises(
        ToolsError, match=r"^the scene's rules: rule 0: `Exclude` must be a pattern"
    ):
        scene.make_lidar()


def test_label_names_of_a_rule_file_name_the_labels(tmp_path):
    rules = check_rules(
        [
            {"label": 5, "label_name": "roof", "Parents": ["^Roof$", "^Building_"]},
            {"label": 4, "label_name": "building", "Parent": "^Building_"},
            {"id": 7, "label": "pole", "search_name": "Streetlights"},
        ]
    )
    assert rule_label_names(rules) == {5: "roof", 4: "building", 7: "pole"}
    assert label_names(None, {4: "house"}, rules)[4] == "building"
    with pytest.raises(ToolsError) as error:
        check_rules(
            [
                {"label": 5, "label_name": "roof", "Parent": "a"},
                {"label": 5, "label_name": "top", "Parent": "b"},
            ]
        )
    assert str(error.value) == "rule 1: label 5 is named 'top' here and 'roof' by rule 0"


@pytest.mark.parametrize("value, class_id", [("7", 7), (" 12 ", 12), ("-3", -3), (7, 7)])
def test_a_class_id_written_as_text_in_gltf_extras_is_read_as_a_number(tmp_path, value, class_id):
    import trimesh

    scene = trimesh.Scene()
    scene.add_geometry(
        trimesh.creation.box((1, 1, 1)),
        node_name="Kiosk",
        geom_name="kiosk",
        metadata={"class_id": value},
    )
    path = tmp_path / "kiosk.glb"
    path.write_bytes(scene.export(file_type="glb"))
    assert load_scene(path).semantics[0]["class_id"] == class_id


def test_a_class_id_that_is_no_number_names_the_node(tmp_path):
    import trimesh

    scene = trimesh.Scene()
    scene.add_geometry(
        trimesh.creation.box((1, 1, 1)),
        node_name="Kiosk",
        geom_name="kiosk",
        metadata={"class_id": "seven"},
    )
    path = tmp_path / "kiosk.glb"
    path.write_bytes(scene.export(file_type="glb"))
    with pytest.raises(ToolsError) as error:
        load_scene(path)
    assert (
        str(error.value) == f"{path}: node 'Kiosk': a class id must be a whole number, not 'seven'"
    )


def test_label_names_of_a_rule_file_show_in_the_summary_and_labels_json(tmp_path, capsys):
    import json

    from korvex_tools.cli import main

    rules = tmp_path / "rules.yaml"
    rules.write_text(
        yaml.safe_dump(
            [
                {"label": 5, "label_name": "rooftop", "Parents": ["^Roof$", "^Building_"]},
                {"label": 4, "label_name": "house", "Parent": "^Building_"},
                {"label": 20, "label_name": "everything else", "catch_all": True},
            ]
        )
    )
    out = tmp_path / "out"
    argv = [
        "--city",
        "--triangles",
        "10000",
        "--sensor",
        "spin-16",
        "--rules",
        str(rules),
        "--format",
        "npz",
        "--out",
        str(out),
        "--no-progress",
    ]
    assert main(argv) == 0
    histogram = capsys.readouterr().out.split("points written:")[1]
    assert "house" in histogram and "everything else" in histogram
    assert json.loads((out / "labels.json").read_text())["4"] == "house"
