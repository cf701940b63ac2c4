"""Scene files through trimesh: node trees, class ids from metadata and tables, scans by name."""

import numpy as np
import pytest
import trimesh

from korvex_tools import (
    ClassTable,
    Pose,
    SpinningSensor,
    ToolsError,
    apply_rules,
    check_rules,
    label_names,
    load_scene,
    scan,
)
from korvex_tools.sensing.results import hit_points

pytestmark = pytest.mark.quick

STREET_RULES = [
    {"label": 6, "Parent": "^Car_"},
    {"id": 9, "label": "tree", "search_name": "Tree"},
]


def tree_of(scene):
    return {
        node["name"]: (node["parent"], node["class_id"], node["class"]) for node in scene.semantics
    }


def test_a_gltf_node_tree_becomes_one_object_per_node(street_file):
    scene = load_scene(street_file)
    assert tree_of(scene) == {
        "Ground": (None, 1, "ground"),
        "Car_1": (None, 0, ""),
        "Body": ("Car_1", 0, ""),
        "Wheel": ("Car_1", 0, ""),
        "Garage": (None, 4, "building"),
        "Roof": ("Garage", 4, "building"),
        "Tree": (None, 0, ""),
    }
    assert [node["id"] for node in scene.semantics] == list(range(len(scene.semantics)))
    assert (
        scene.vertices.dtype == np.float32
        and scene.indices.dtype == np.uint32
        and scene.prim_obj_ids.dtype == np.int32
    )
    names = scene.object_names()
    per_object = {names[i]: n for i, n in zip(*np.unique(scene.prim_obj_ids, return_counts=True))}
    assert set(per_object) == {"Ground", "Body", "Wheel", "Roof", "Tree"}
    # Node transforms are applied: the car's body sits around x = 10.
    body = scene.vertices[scene.indices[scene.prim_obj_ids == names.index("Body")].reshape(-1)]
    np.testing.assert_allclose([body[:, 0].min(), body[:, 0].max()], [8.0, 12.0], atol=1e-5)


@pytest.mark.parametrize(
    "classes, inherit, expected",
    [
        ({"Car_1": [6, "car"]}, True, {"Car_1": 6, "Body": 6, "Wheel": 6, "Tree": 0}),
        (
            {"Car_1": [6, "car"], "Wheel": {"class_id": 7, "class": "wheel"}},
            True,
            {"Body": 6, "Wheel": 7},
        ),
        (
            [["^W", 7, "wheel"], ["^(Body|Tree)$", 8, "thing"]],
            True,
            {"Wheel": 7, "Body": 8, "Tree": 8},
        ),
        ({"Car_1": [6, "car"]}, False, {"Car_1": 6, "Body": 0, "Wheel": 0}),
        # The file's own metadata wins over the table.
        ({"Ground": [9, "grass"], "Roof": [5, "roof"]}, True, {"Ground": 1, "Roof": 5}),
    ],
)
def test_class_ids_from_a_table_by_name(street_glb, classes, inherit, expected):
    scene = load_scene(street_glb, ClassTable.from_value(classes), inherit_classes=inherit)
    got = {name: tree_of(scene)[name][1] for name in expected}
    assert got == expected


@pytest.mark.parametrize("as_text", [True, False])
def test_a_class_table_file_is_read_from_the_path_given(street_glb, tmp_path, as_text):
    # load_scene took a class table's data only: a path, as --classes takes one, was refused.
    path = tmp_path / "classes.yaml"
    path.write_text("Car_1: [6, car]\nWheel: {class_id: 7, class: wheel}\n")
    scene = load_scene(street_glb, classes=str(path) if as_text else path)
    assert {name: tree_of(scene)[name][1] for name in ("Body", "Wheel", "Tree")} == {
        "Body": 6,
        "Wheel": 7,
        "Tree": 0,
    }
    assert scene.class_names[7] == "wheel"


def test_a_missing_class_table_file_is_named(street_glb, tmp_path):
    missing = tmp_path / "classes.yaml"
    with pytest.raises(ToolsError) as caught:
        load_scene(street_glb, classes=missing)
    assert str(caught.value) == f"{missing}: no such file"


def test_a_scanned_glb_is_labelled_through_its_names(street_glb):
    scene = load_scene(street_glb)
    lidar = scene.make_lidar()
    apply_rules(lidar, check_rules(STREET_RULES))
    sensor = SpinningSensor(
        elevations_deg=tuple(np.arange(-30.0, 11.0)), azimuth_resolution_deg=1.0
    )
    points = hit_points(scan(lidar, sensor, Pose.from_position_yaw((0.0, 0.0, 1.0))))
    names = np.array(scene.object_names())[points.object]
    expected = {"Ground": 1, "Body": 6, "Wheel": 6, "Roof": 4, "Tree": 9}
    assert set(names) == set(expected)
    for name, label in expected.items():
        assert set(points.label[names == name]) == {label}, name
    stats = lidar.get_and_reset_stats()
    assert stats["regex_match"] == np.isin(names, ["Body", "Wheel"]).sum()
    assert stats["legacy_match"] == (names == "Tree").sum()
    assert stats["object_direct"] == np.isin(names, ["Ground", "Roof"]).sum()
    assert label_names(lidar, scene.class_names) == {
        -1: "unclassified",
        1: "ground",
        4: "building",
        9: "tree",
    }


OBJ_TEXT = """\
v 0 0 0
v 1 0 0
v 0 1 0
v 0 0 1
f 1 2 3
o Car
g Glass
f 1 2 4
f 1 3 4
g Floor
f 2 3 4
o Lamp post
f 1 2 4
g
f 1 3 4
"""


def test_obj_objects_hold_their_groups_and_loose_faces_go_to_a_file_node(tmp_path):
    path = tmp_path / "block.obj"
    path.write_text(OBJ_TEXT)
    scene = load_scene(path, {"Car": [6, "car"]})
    assert tree_of(scene) == {
        "block": (None, 0, ""),
        "Car": (None, 6, "car"),
        "Glass": ("Car", 6, "car"),
        "Floor": ("Car", 6, "car"),
        "Lamp post": (None, 0, ""),
    }
    names = np.array(scene.object_names())[scene.prim_obj_ids]
    assert sorted(names.tolist()) == ["Floor", "Glass", "Glass", "Lamp post", "Lamp post", "block"]


def test_a_leaf_sharing_a_parents_name_keeps_the_name_its_file_gives_it(tmp_path):
    # It was renamed "Car.1", which rules and class tables on "Car" then missed.
    path = tmp_path / "clash.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\ng Car\nf 1 2 3\no Car\ng Door\nf 1 3 2\n")
    scene = load_scene(path)
    assert [(n["name"], n["parent"]) for n in scene.semantics] == [
        ("Car", None),
        ("Car", None),
        ("Door", "Car"),
    ]


@pytest.mark.parametrize("suffix", ["ply", "stl"])
def test_single_mesh_formats_give_one_node_named_after_the_file(tmp_path, suffix):
    path = tmp_path / f"kiosk.{suffix}"
    trimesh.creation.box((2, 2, 2)).export(path)
    scene = load_scene(path, {"kiosk": [12, "furniture"]})
    assert tree_of(scene) == {"kiosk": (None, 12, "furniture")}
    assert scene.triangle_count == 12


ONE_FACET = (
    "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n"
    " endloop\nendfacet\n"
)


@pytest.mark.parametrize(
    "text",
    [
        f"solid tri\n{ONE_FACET}endsolid tri\n",
        f"SOLID TRI\n{ONE_FACET.upper()}ENDSOLID TRI\n",
        f"\ufeffsolid tri\n{ONE_FACET}endsolid tri\n",
        f"solid Würfel\n{ONE_FACET}endsolid Würfel\n",
    ],
    ids=["plain", "upper case", "byte-order mark", "UTF-8 name"],
)
def test_text_stl_files_load_in_any_case_with_a_bom_or_a_utf8_name(tmp_path, text):
    # All but the plain one were taken for cut-short binary files ("its header announces
    # 544,761,204 triangles").
    path = tmp_path / "tri.stl"
    path.write_bytes(text.encode("utf-8"))
    assert load_scene(path).triangle_count == 1


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("absent.glb", None, "no such file"),
        ("damaged.ply", b"ply\nformat nonsense\n", "cannot read the scene"),
        ("damaged.glb", b"glTF garbage", "cannot read the scene"),
        ("empty.obj", b"# nothing\n", "the scene holds no triangles"),
        # Cut STL files read as empty ones and were reported as holding no triangles.
        (
            "cut.stl",
            bytes(80) + (12).to_bytes(4, "little") + bytes(354 - 84),
            "the binary STL file is cut short: its header announces 12 triangles "
            "\\(684 bytes\\), the file has 354 bytes "
            "\\(5 whole triangles\\)$",
        ),
        (
            "header.stl",
            bytes(50),
            "the binary STL file is cut short: 50 bytes, less than its 84-byte header$",
        ),
        (
            "cut_text.stl",
            b"solid box\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n",
            "the text STL file is cut short: it ends before its `endsolid` line$",
        ),
        ("empty.stl", b"", "the STL file is empty$"),
    ],
)
def test_unreadable_scene_files_raise_one_line_errors(tmp_path, name, content, message):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(ToolsError, match=message) as caught:
        load_scene(path)
    assert str(caught.value).startswith(str(path)) and "\n" not in str(caught.value)


@pytest.mark.parametrize(
    "table, message",
    [
        ({"Car": ["six", "car"]}, "class id must be a whole number"),
        ({"Car": [6, 7]}, "class name must be text"),
        ([["(", 1, "x"]], "does not compile"),
        ([["^A", 1]], r"\[pattern, class_id, class_name\]"),
        (42, "a mapping of names or a list of patterns"),
    ],
)
def test_bad_class_tables_are_refused(table, message):
    with pytest.raises(ToolsError, match=message):
        ClassTable.from_value(table)
