"""Small scenes shared by the korvex_tools tests: a wall and a street with a node tree."""

import numpy as np
import trimesh

from korvex_tools import Scene


def wall_scene(distance=10.0, half=50.0, name="Wall", class_id=3, class_name="wall"):
    """A square wall in the plane x = distance, facing a sensor at the origin; one object."""
    vertices = np.array(
        [
            [distance, -half, -half],
            [distance, half, -half],
            [distance, half, half],
            [distance, -half, half],
        ]
    )
    semantics = [{"id": 0, "name": name, "parent": None, "class": class_name, "class_id": class_id}]
    return Scene(vertices, [[0, 1, 2], [0, 2, 3]], [0, 0], semantics)


def street_scene():
    """A trimesh scene with a node tree, in metres:

    Ground (extras: class 1 "ground"), a plane at z = 0
    Car_1 (no mesh, at x = 10) > Body (box 4 x 2 x 1.5 on the ground),
        Wheel (upright cylinder in front)
    Garage (extras: class 4 "building") > Roof (slab at x = -20, no extras)
    Tree (cylinder at y = 15, no class)
    """
    scene = trimesh.Scene()
    ground = trimesh.creation.box(
        (100.0, 100.0, 0.1), trimesh.transformations.translation_matrix([0, 0, -0.05])
    )
    scene.add_geometry(
        ground, node_name="Ground", geom_name="ground", metadata={"class_id": 1, "class": "ground"}
    )
    scene.graph.update(
        frame_from=scene.graph.base_frame,
        frame_to="Car_1",
        matrix=trimesh.transformations.translation_matrix([10, 0, 0]),
    )
    body = trimesh.creation.box(
        (4.0, 2.0, 1.5), trimesh.transformations.translation_matrix([0, 0, 0.75])
    )
    scene.add_geometry(body, node_name="Body", geom_name="body", parent_node_name="Car_1")
    wheel = trimesh.creation.cylinder(
        0.3, 0.6, transform=trimesh.transformations.translation_matrix([-2.4, 0.0, 0.3])
    )
    scene.add_geometry(wheel, node_name="Wheel", geom_name="wheel", parent_node_name="Car_1")
    scene.graph.update(
        frame_from=scene.graph.base_frame,
        frame_to="Garage",
        metadata={"class_id": 4, "class": "building"},
    )
    roof = trimesh.creation.box(
        (6.0, 6.0, 0.3), trimesh.transformations.translation_matrix([-20, 0, 3.0])
    )
    scene.add_geometry(roof, node_name="Roof", geom_name="roof", parent_node_name="Garage")
    tree = trimesh.creation.cylinder(
        0.5, 4.0, transform=trimesh.transformations.translation_matrix([0, 15, 2.0])
    )
    scene.add_geometry(tree, node_name="Tree", geom_name="tree")
    return scene
