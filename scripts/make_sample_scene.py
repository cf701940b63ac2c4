"""Writes the sample scene that the examples of README.md and docs/user-guide.md load:

    .venv/bin/python scripts/make_sample_scene.py [OUT]      writes examples/street.glb (or OUT)

A street in metres, built here +Z up (x along the road) and written +Y up, as glTF is:
    Ground    a slab 60 x 40 m, top at z = 0 (extras: class 1 "ground")
    Road      60 x 8 m along x, top at z = 0.05 (extras: class 2 "road")
    Car_1     at x = 8, y = -2, no class of its own: Body, Wheel_FL, Wheel_FR, Wheel_RL, Wheel_RR
    Tree_1    at x = -6, y = 6: Trunk, Crown
    Lamp_1    at x = 4, y = 5: Pole, Head
A sensor at (0, 0, 1.8) stands on the road, clear of everything. tests/test_readme.py checks that
this script writes the committed file byte for byte.
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import trimesh  # noqa: E402
from trimesh.transformations import rotation_matrix, translation_matrix  # noqa: E402

from korvex_tools.scene.up_axis import z_up_rotation  # noqa: E402

SAMPLE = ROOT / "examples" / "street.glb"


def box(size, centre):
    return trimesh.creation.box(size, translation_matrix(centre))


def cylinder(radius, height, base, axis="z"):
    """An upright cylinder standing on ``base``, or one lying along y (a wheel)."""
    if axis == "z":
        placed = translation_matrix(np.add(base, [0, 0, height / 2]))
    else:
        placed = translation_matrix(base) @ rotation_matrix(np.pi / 2, [1, 0, 0])
    return trimesh.creation.cylinder(radius, height, sections=24, transform=placed)


def group(scene, name, position):
    """A node without a mesh of its own, at ``position``, for the parts below it."""
    scene.graph.update(
        frame_from=scene.graph.base_frame, frame_to=name, matrix=translation_matrix(position)
    )


def street():
    scene = trimesh.Scene()
    for name, mesh, extras in (
        ("Ground", box((60, 40, 0.1), (0, 0, -0.05)), {"class_id": 1, "class": "ground"}),
        ("Road", box((60, 8, 0.05), (0, 0, 0.025)), {"class_id": 2, "class": "road"}),
    ):
        scene.add_geometry(mesh, node_name=name, geom_name=name.lower(), metadata=extras)
    parts = {
        ("Car_1", (8, -2, 0)): [
            ("Body", box((4.2, 1.8, 1.0), (0, 0, 0.9))),
            *(
                (f"Wheel_{end}{side}", cylinder(0.35, 0.25, (x, y, 0.35), axis="y"))
                for end, x in (("F", 1.3), ("R", -1.3))
                for side, y in (("L", 0.95), ("R", -0.95))
            ),
        ],
        ("Tree_1", (-6, 6, 0)): [
            ("Trunk", cylinder(0.2, 3.0, (0, 0, 0))),
            ("Crown", trimesh.creation.icosphere(1, 1.5).apply_translation([0, 0, 4.0])),
        ],
        ("Lamp_1", (4, 5, 0)): [
            ("Pole", cylinder(0.08, 5.0, (0, 0, 0))),
            ("Head", box((0.8, 0.3, 0.2), (0, -0.3, 5.0))),
        ],
    }
    for (name, position), children in parts.items():
        group(scene, name, position)
        for child, mesh in children:
            scene.add_geometry(
                mesh, node_name=child, geom_name=child.lower(), parent_node_name=name
            )
    return scene


def y_up(scene):
    """The scene turned +Y up, node by node below the root so that their extras stay."""
    to_y_up = np.eye(4)
    to_y_up[:3, :3] = z_up_rotation("+y").T
    graph = scene.graph
    for child in graph.transforms.children.get(graph.base_frame, []):
        matrix, _ = graph.get(child, graph.base_frame)
        metadata = graph.transforms.edge_data[(graph.base_frame, child)].get("metadata")
        graph.update(
            frame_from=graph.base_frame, frame_to=child, matrix=to_y_up @ matrix, metadata=metadata
        )
    return scene


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 else SAMPLE
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(y_up(street()).export(file_type="glb"))
    print(f"{out}: {out.stat().st_size} bytes")


if __name__ == "__main__":
    main(sys.argv)
