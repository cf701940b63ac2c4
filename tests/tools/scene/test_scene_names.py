"""Objects keep the names their file gives them, and objects sharing a name stay separate."""

import numpy as np
import pytest

from korvex_tools import load_scene
from korvex_tools.scene.explain import explain_labels
from support.gltf_street import write_street

pytestmark = pytest.mark.quick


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


def write_multi_primitive_gltf(path, primitives_per_node):
    """A glTF whose node i, named ``Node<i>``, has a mesh of ``primitives_per_node[i]`` primitives
    (one triangle each, at height i)."""
    import base64
    import json

    accessors, views, meshes, nodes = [], [], [], []
    data = b""
    for node, count in enumerate(primitives_per_node):
        primitives = []
        for _ in range(count):
            corners = np.array([[0, 0, node], [1, 0, node], [0, 1, node]], np.float32)
            for chunk, kind, count_, vector in (
                (corners.tobytes(), 5126, 3, "VEC3"),
                (np.array([0, 1, 2, 0], np.uint16).tobytes(), 5123, 3, "SCALAR"),
            ):
                views.append({"buffer": 0, "byteOffset": len(data), "byteLength": len(chunk)})
                accessor = {"bufferView": len(views) - 1, "componentType": kind, "count": count_}
                accessor["type"] = vector
                if vector == "VEC3":
                    accessor.update(min=corners.min(0).tolist(), max=corners.max(0).tolist())
                accessors.append(accessor)
                data += chunk
            primitives.append(
                {"attributes": {"POSITION": len(accessors) - 2}, "indices": len(accessors) - 1}
            )
        meshes.append({"primitives": primitives})
        nodes.append({"name": f"Node{node}", "mesh": node})
    uri = "data:application/octet-stream;base64," + base64.b64encode(data).decode()
    gltf = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(data), "uri": uri}],
        "bufferViews": views,
        "accessors": accessors,
        "meshes": meshes,
        "nodes": nodes,
        "scenes": [{"nodes": list(range(len(nodes)))}],
        "scene": 0,
    }
    path.write_text(json.dumps(gltf))
    return path


def test_a_gltf_node_whose_mesh_has_several_primitives_is_one_object_with_all_of_them(tmp_path):
    # The loader names the frames it adds for extra primitives by counting on from the node's
    # loader name: a file of one such node failed to load ("list index out of range"), and in a
    # larger file they could take another node's name.
    counts = [2, 1, 3, 1, 1, 1]
    scene = load_scene(write_multi_primitive_gltf(tmp_path / "parts.gltf", counts))
    triangles = np.bincount(scene.prim_obj_ids, minlength=len(scene.semantics))
    assert dict(zip(scene.object_names(), triangles.tolist())) == {
        f"Node{i}": count for i, count in enumerate(counts)
    }
