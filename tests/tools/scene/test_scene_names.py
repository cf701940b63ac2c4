"""Objects keep the names their file gives them, and objects sharing a name stay separate."""

import numpy as np

from korvex_tools import load_scene
from korvex_tools.scene.explain import explain_labels
from support.gltf_street import write_street


def test_two_gltf_nodes_named_car_are_two_objects_named_car(tmp_path):
    # The loader renamed the second node "Car_1", so the class table and ^Car$ rules missed it.
    scene = load_scene(
        write_street(tmp_path / "street.glb", glb=True), classes={"Car": [9, "vehicle"]}
    )
    cars = [node for node in scene.semantics if node["name"] == "Car"]
    # Their extras give class id "7", as text: the node's own class wins over the table's.
    assert [(node["class_id"], node["class"]) for node in cars] == [(7, "car"), (7, "car")]
    assert "Car_1" not in scene.object_names()
    owners = np.unique(
        scene.prim_obj_ids[np.isin(scene.prim_obj_ids, [node["id"] for node in cars])]
    )
    assert len(owners) == 2


def test_two_obj_objects_named_car_stay_two_objects(tmp_path):
    # Both `o Car` sections became one object id.
    path = tmp_path / "cars.obj"
    path.write_text(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 0 0\nv 6 0 0\nv 5 1 0\no Car\nf 1 2 3\no Car\nf 4 5 6\n"
    )
    scene = load_scene(path)
    assert scene.object_names() == ["Car", "Car"]
    assert scene.prim_obj_ids.tolist() == [0, 1]
    explained = explain_labels(scene, [{"label": 3, "Parent": "^Car$"}])
    assert [(item.object_id, item.label, item.source) for item in explained] == [
        (0, 3, "rule 0"),
        (1, 3, "rule 0"),
    ]


def test_a_group_named_again_in_one_obj_object_is_still_one_group(tmp_path):
    path = tmp_path / "car.obj"
    path.write_text(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\no Car\ng Door\nf 1 2 3\ng Body\nf 1 3 2\ng Door\nf 2 3 1\n"
    )
    scene = load_scene(path)
    assert [(n["name"], n["parent"]) for n in scene.semantics] == [
        ("Car", None),
        ("Door", "Car"),
        ("Body", "Car"),
    ]
    assert np.bincount(scene.prim_obj_ids).tolist() == [0, 2, 1]
