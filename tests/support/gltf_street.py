"""A street written as a modelling tool exports glTF: +Y up, -Z forward, metres, extras as text.

Written here by hand (JSON and one embedded buffer), not by the loader's own
exporter, so the test reads a file laid out the way such tools lay it out:
every box is one mesh used by its nodes, placed by the node's translation.

In the project's +Z-up terms (x east, y north), the street runs along x:
    Road          60 m x 20 m at ground level (extras class "1", "road")
    Building_N    x -12..12, y 8..14, 10 m tall (extras class_id 4)
    Building_S    x -12..12, y -14..-8, 10 m tall (extras class_id 4)
    Car, Car      two nodes sharing the name and the mesh, at x = -6 and x = 7, y = -3
                  (extras class_id "7", as tools write custom properties: text)
"""

from __future__ import annotations

import base64
import json
import struct
from pathlib import Path

import numpy as np

# name, size (x, y, z) and centre in +Z-up metres, extras
STREET = [
    ("Road", (60.0, 20.0, 0.2), (0.0, 0.0, -0.1), {"class_id": "1", "class": "road"}),
    ("Building_N", (24.0, 6.0, 10.0), (0.0, 11.0, 5.0), {"class_id": 4, "class": "building"}),
    ("Building_S", (24.0, 6.0, 10.0), (0.0, -11.0, 5.0), {"class_id": 4, "class": "building"}),
    ("Car", (4.0, 2.0, 1.5), (-6.0, -3.0, 0.75), {"class_id": "7", "class": "car"}),
    ("Car", (4.0, 2.0, 1.5), (7.0, -3.0, 0.75), {"class_id": "7", "class": "car"}),
]


def y_up(point):
    """A +Z-up point in glTF's +Y-up frame: (x, y, z) -> (x, z, -y)."""
    x, y, z = point
    return [x, z, -y]


def box(size):
    """(8, 3) float32 corners of a box centred at the origin, in +Y up, and (12, 3) uint16 faces."""
    sx, sy, sz = (s / 2.0 for s in size)
    corners = np.array([[x, y, z] for x in (-sx, sx) for y in (-sy, sy) for z in (-sz, sz)])
    faces = np.array(
        [
            [0, 1, 3],
            [0, 3, 2],
            [4, 6, 7],
            [4, 7, 5],
            [0, 4, 5],
            [0, 5, 1],
            [2, 3, 7],
            [2, 7, 6],
            [0, 2, 6],
            [0, 6, 4],
            [1, 5, 7],
            [1, 7, 3],
        ]
    )
    return np.array([y_up(c) for c in corners], dtype=np.float32), faces.astype(np.uint16)


def write_street(path: Path, glb: bool = False) -> Path:
    """Write the street to ``path`` (.gltf with an embedded buffer, or .glb); returns the path."""
    blob = bytearray()
    accessors, buffer_views, meshes, nodes, mesh_of_size = [], [], [], [], {}
    for name, size, centre, extras in STREET:
        if size not in mesh_of_size:
            vertices, faces = box(size)
            for data, kind, component, target in (
                (vertices, "VEC3", 5126, 34962),
                (faces.reshape(-1), "SCALAR", 5123, 34963),
            ):
                buffer_views.append(
                    {
                        "buffer": 0,
                        "byteOffset": len(blob),
                        "byteLength": data.nbytes,
                        "target": target,
                    }
                )
                accessor = {
                    "bufferView": len(buffer_views) - 1,
                    "componentType": component,
                    "count": len(data),
                    "type": kind,
                }
                if kind == "VEC3":
                    accessor.update(min=data.min(axis=0).tolist(), max=data.max(axis=0).tolist())
                accessors.append(accessor)
                blob += data.tobytes()
                blob += b"\0" * (-len(blob) % 4)
            meshes.append(
                {
                    "name": f"{name}_mesh",
                    "primitives": [
                        {
                            "attributes": {"POSITION": len(accessors) - 2},
                            "indices": len(accessors) - 1,
                        }
                    ],
                }
            )
            mesh_of_size[size] = len(meshes) - 1
        nodes.append(
            {
                "name": name,
                "mesh": mesh_of_size[size],
                "translation": y_up(centre),
                "extras": extras,
            }
        )
    nodes.append({"name": "Street", "children": list(range(len(STREET)))})
    tree = {
        "asset": {"version": "2.0", "generator": "a modelling tool's glTF exporter"},
        "scene": 0,
        "scenes": [{"name": "Scene", "nodes": [len(nodes) - 1]}],
        "nodes": nodes,
        "meshes": meshes,
        "accessors": accessors,
        "bufferViews": buffer_views,
        "buffers": [{"byteLength": len(blob)}],
    }
    if not glb:
        tree["buffers"][0]["uri"] = (
            "data:application/octet-stream;base64," + base64.b64encode(bytes(blob)).decode()
        )
        path.write_text(json.dumps(tree, indent=1))
        return path
    text = json.dumps(tree).encode()
    text += b" " * (-len(text) % 4)
    chunks = (
        struct.pack("<II", len(text), 0x4E4F534A)
        + text
        + struct.pack("<II", len(blob), 0x004E4942)
        + bytes(blob)
    )
    path.write_bytes(b"glTF" + struct.pack("<II", 2, 12 + len(chunks)) + chunks)
    return path
