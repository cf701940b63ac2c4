"""Scene files the mesh loader reads past or misreads: OBJ relative indices and sparse glTF
accessors are read as their formats define them; damage is refused in one line naming the file
and where in it."""

import base64
import json
import struct
import tempfile
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvex_tools import SceneFileError, load_scene

TRIANGLE = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
INDICES = np.array([0, 1, 2], np.uint16)


def triangles(scene):
    """(M, 3, 3) corners of the scene's triangles, by object name, in file order."""
    names = np.array(scene.object_names())[scene.prim_obj_ids]
    corners = scene.vertices[scene.indices]
    return {name: corners[names == name].tolist() for name in dict.fromkeys(names)}


def test_obj_relative_indices_count_back_from_the_face(tmp_path):
    # They were counted back from the end of the file: object A's triangle lay on B's vertices.
    relative = (
        "vt 0 0\nvn 0 0 1\no A\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 1 0\nvt 0 1\n"
        "f -3/-3/-1 -2/-2/-1 -1/-1/-1\n"
        "o B\nv 5 5 5\nv 6 5 5\nv 5 6 5\nvn 1 0 0\nf -3//-1 -2//-2 -1//-1\nf -3 -1 -2\n"
    )
    absolute = (
        "vt 0 0\nvn 0 0 1\no A\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 1 0\nvt 0 1\nf 1/1/1 2/2/1 3/3/1\n"
        "o B\nv 5 5 5\nv 6 5 5\nv 5 6 5\nvn 1 0 0\nf 4//2 5//1 6//2\nf 4 6 5\n"
    )
    (tmp_path / "relative.obj").write_text(relative)
    (tmp_path / "absolute.obj").write_text(absolute)
    read = triangles(load_scene(tmp_path / "relative.obj"))
    assert read == triangles(load_scene(tmp_path / "absolute.obj"))
    assert read["A"] == [[[0, 0, 0], [1, 0, 0], [0, 1, 0]]]
    assert read["B"] == [[[5, 5, 5], [6, 5, 5], [5, 6, 5]], [[5, 5, 5], [5, 6, 5], [6, 5, 5]]]


KEYWORDS = {"v": "v", "t": "vt", "n": "vn"}


@st.composite
def obj_files(draw):
    """An OBJ file whose faces mix relative and absolute indices at random, and the same file with
    absolute ones only; "v" statements bring a vt and a vn, "t" and "n" one more of those."""
    form = draw(st.sampled_from(["{v}", "{v}/{t}", "{v}//{n}", "{v}/{t}/{n}"]))
    defined = dict.fromkeys("vtn", 0)
    relative, absolute = [], []
    statements = ["v"] * 3 + draw(st.lists(st.sampled_from("vtnfo"), max_size=40)) + ["f"]
    for kind in statements:
        if kind in "vtn":
            for key in "vtn" if kind == "v" else kind:
                defined[key] += 1
                xyz = " ".join(map(str, draw(st.lists(st.integers(-9, 9), min_size=3, max_size=3))))
                relative.append(f"{KEYWORDS[key]} {xyz}")
                absolute.append(relative[-1])
        elif kind == "o":
            relative.append(f"o part{len(relative)}")
            absolute.append(relative[-1])
        else:
            corners = [{k: draw(st.integers(1, n)) for k, n in defined.items()} for _ in range(3)]
            counted_back = [
                {k: i - defined[k] - 1 if draw(st.booleans()) else i for k, i in corner.items()}
                for corner in corners
            ]
            relative.append("f " + " ".join(form.format(**corner) for corner in counted_back))
            absolute.append("f " + " ".join(form.format(**corner) for corner in corners))
    return "\n".join(relative) + "\n", "\n".join(absolute) + "\n"


@settings(max_examples=40, deadline=None)
@given(files=obj_files())
def test_relative_and_absolute_indices_give_the_same_triangles(files):
    with tempfile.TemporaryDirectory() as folder:
        # One name for both: faces outside an object belong to a node named after the file.
        paths = [Path(folder) / kind / "scene.obj" for kind in ("relative", "absolute")]
        for path, text in zip(paths, files):
            path.parent.mkdir()
            path.write_text(text)
        relative, absolute = (load_scene(path) for path in paths)
    assert triangles(relative) == triangles(absolute)


def data_uri(blob):
    return "data:application/octet-stream;base64," + base64.b64encode(blob).decode()


def gltf_tree(blob, accessors=None, views=None, nodes=None, **changes):
    """A glTF file of one triangle node "T": positions (view 0) then indices (view 1) in
    ``blob``, one buffer as a data URI."""
    tree = {
        "asset": {"version": "2.0"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": nodes or [{"name": "T", "mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "accessors": accessors
        or [
            {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"},
            {"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"},
        ],
        "bufferViews": views
        or [
            {"buffer": 0, "byteOffset": 0, "byteLength": 36},
            {"buffer": 0, "byteOffset": 36, "byteLength": 6},
        ],
        "buffers": [{"byteLength": len(blob), "uri": data_uri(blob)}],
    }
    tree.update(changes)
    return tree


def glb_bytes(tree, blob):
    """The tree as a GLB file with ``blob`` as its BIN chunk (buffer 0 without a URI)."""
    tree = {**tree, "buffers": [{"byteLength": len(blob)}]}
    text = json.dumps(tree).encode()
    text += b" " * (-len(text) % 4)
    blob += b"\0" * (-len(blob) % 4)
    chunks = struct.pack("<II", len(text), 0x4E4F534A) + text
    chunks += struct.pack("<II", len(blob), 0x004E4942) + blob
    return b"glTF" + struct.pack("<II", 2, 12 + len(chunks)) + chunks


def sparse_triangle(with_base):
    """The triangle's positions as a sparse accessor replacing vertices 1 and 2: over zeros, or
    over a base view of three vertices at (9, 9, 9)."""
    replaced = np.array([[1, 0, 0], [0, 1, 0]], np.float32)
    blob = INDICES.tobytes() + b"\0\0" + np.array([1, 2], np.uint16).tobytes() + replaced.tobytes()
    views = [
        {"buffer": 0, "byteOffset": 0, "byteLength": 6},
        {"buffer": 0, "byteOffset": 8, "byteLength": 4},
        {"buffer": 0, "byteOffset": 12, "byteLength": 24},
    ]
    position = {
        "componentType": 5126,
        "count": 3,
        "type": "VEC3",
        "sparse": {
            "count": 2,
            "indices": {"bufferView": 1, "componentType": 5123},
            "values": {"bufferView": 2},
        },
    }
    if with_base:
        # Vertex 0 of the base is the origin; 1 and 2 are replaced.
        base = np.array([[0, 0, 0], [9, 9, 9], [9, 9, 9]], np.float32)
        views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": 36})
        blob += base.tobytes()
        position["bufferView"] = 3
    accessors = [
        position,
        {"bufferView": 0, "componentType": 5123, "count": 3, "type": "SCALAR"},
    ]
    return blob, accessors, views


@pytest.mark.parametrize("suffix", ["gltf", "glb"])
@pytest.mark.parametrize("with_base", [False, True], ids=["over zeros", "over a view"])
def test_a_sparse_position_accessor_loads_its_replaced_vertices(tmp_path, suffix, with_base):
    # The loader ignores `sparse`: the triangle loaded as three vertices at the origin (or at
    # the base view's values).
    blob, accessors, views = sparse_triangle(with_base)
    tree = gltf_tree(blob, accessors, views)
    path = tmp_path / f"sparse.{suffix}"
    if suffix == "gltf":
        path.write_text(json.dumps(tree))
    else:
        path.write_bytes(glb_bytes(tree, blob))
    scene = load_scene(path, up_axis="+z")
    assert triangles(scene) == {"T": [[[0, 0, 0], [1, 0, 0], [0, 1, 0]]]}


PLY_HEADER = (
    "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
    "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
)
PLY_VERTICES = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n"
BLOB = TRIANGLE.tobytes() + INDICES.tobytes()


def gltf_text(**changes):
    return json.dumps(gltf_tree(BLOB, **changes))


def cut_buffer():
    tree = gltf_tree(BLOB)
    tree["buffers"][0]["uri"] = data_uri(BLOB[:20])
    return json.dumps(tree)


def sparse_with(indices):
    blob, accessors, views = sparse_triangle(False)
    blob = blob[:8] + np.array(indices, np.uint16).tobytes() + blob[12:]
    return json.dumps(gltf_tree(blob, accessors, views))


def cut_glb():
    data = glb_bytes(gltf_tree(BLOB), BLOB)
    return data[:-10]


@pytest.mark.parametrize(
    "name, content, message",
    [
        (
            "zero.obj",
            "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n",
            "line 4: a face has an index 0; OBJ indices count from 1, or back from -1",
        ),
        (
            "back.obj",
            "v 0 0 0\nv 1 0 0\nf -2 -1 -3\nv 0 1 0\n",
            "line 3: index -3 counts back past the first vertex (2 defined above it)",
        ),
        (
            "texture.obj",
            "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/-1 2/-2 3/-1\n",
            "line 5: index -2 counts back past the first texture coordinate (1 defined above it)",
        ),
        # A ValueError from NumPy's reshape, with a traceback.
        (
            "short.obj",
            "v 0 0 0\nv 1 0\nv 0 1 0\nf 1 2 3\n",
            "node 'short': a vertex has 2 coordinates, not 3",
        ),
        # The loader kept the rows that were left.
        (
            "rows.ply",
            PLY_HEADER + PLY_VERTICES + "3 0 1 2\n",
            "the text PLY file is cut short: element `face` has 1 of its 2 rows",
        ),
        (
            "vertices.ply",
            PLY_HEADER + PLY_VERTICES[:12],
            "the text PLY file is cut short: element `vertex` has 2 of its 4 rows",
        ),
        (
            "row.ply",
            PLY_HEADER + PLY_VERTICES + "3 0 1 2\n3 1 3",
            "the text PLY file is cut short: row 2 of element `face` ends after 3 of its 4 numbers",
        ),
        # -1 was taken for the last vertex.
        (
            "minus.ply",
            PLY_HEADER + PLY_VERTICES + "3 0 1 2\n3 1 3 -1\n",
            "face 1 refers to vertex -1, but the file's 4 vertices are numbered 0 to 3",
        ),
        # An IndexError naming no face.
        (
            "past.ply",
            PLY_HEADER + PLY_VERTICES + "3 0 1 2\n3 1 3 4\n",
            "face 1 refers to vertex 4, but the file's 4 vertices are numbered 0 to 3",
        ),
        # Vertices at infinity, then "the start of a straight line needs 3 finite numbers".
        (
            "matrix.gltf",
            gltf_text(
                nodes=[
                    {
                        "name": "T",
                        "mesh": 0,
                        "matrix": [1e39, *[0] * 4, 1, *[0] * 4, 1, *[0] * 4, 1],
                    }
                ]
            ),
            "node 'T': a vertex lands at (1e+39, 0, 0), beyond the float32 range of scene "
            "vertices (±3.4e+38)",
        ),
        # These three read as a scene without triangles.
        (
            "cycle.gltf",
            gltf_text(
                nodes=[{"name": "A", "children": [1]}, {"name": "B", "mesh": 0, "children": [0]}]
            ),
            "the nodes form a cycle (node 0 ('A') -> node 1 ('B') -> node 0 ('A')): glTF nodes "
            "form trees",
        ),
        (
            "mesh.gltf",
            gltf_text(nodes=[{"name": "T", "mesh": 2}]),
            "node 0 ('T'): mesh 2 does not exist (the file has 1 mesh)",
        ),
        (
            "parents.gltf",
            gltf_text(
                nodes=[{"children": [2]}, {"name": "B", "children": [2]}, {"name": "C", "mesh": 0}],
                scenes=[{"nodes": [0, 1]}],
            ),
            "node 2 ('C') has two parents, node 0 and node 1 ('B'): glTF nodes form trees",
        ),
        # These three raised "list index out of range".
        (
            "child.gltf",
            gltf_text(nodes=[{"name": "T", "mesh": 0, "children": [5]}]),
            "node 0 ('T'): child 5 does not exist (the file has 1 node)",
        ),
        (
            "root.gltf",
            gltf_text(scenes=[{"nodes": [0, 3]}]),
            "scene 0: node 3 does not exist (the file has 1 node)",
        ),
        (
            "position.gltf",
            gltf_text(meshes=[{"primitives": [{"attributes": {"POSITION": 4}, "indices": 1}]}]),
            "mesh 0, primitive 0: the POSITION accessor 4 does not exist (the file has 2 "
            "accessors)",
        ),
        # Refused only once it was a scene: "a triangle refers to a vertex that does not exist".
        (
            "index.gltf",
            json.dumps(gltf_tree(TRIANGLE.tobytes() + np.array([0, 1, 3], np.uint16).tobytes())),
            "mesh 0, primitive 0: index 3 is past its 3 vertices",
        ),
        # These three raised "AssertionError" or a NumPy reshape error.
        ("buffer.gltf", cut_buffer(), "buffer 0 is cut short: it holds 20 of its 42 bytes"),
        (
            "view.gltf",
            gltf_text(
                views=[
                    {"buffer": 0, "byteLength": 36},
                    {"buffer": 0, "byteOffset": 40, "byteLength": 6},
                ]
            ),
            "bufferView 1 ends at byte 46 of buffer 0, which holds 42",
        ),
        (
            "accessor.gltf",
            gltf_text(
                accessors=[
                    {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3"},
                    {"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"},
                ]
            ),
            "accessor 0 needs 48 bytes of bufferView 0, which holds 36",
        ),
        (
            "order.gltf",
            sparse_with([2, 1]),
            "accessor 0, sparse: its indices must increase, and 1 follows 2",
        ),
        (
            "past.gltf",
            sparse_with([1, 3]),
            "accessor 0, sparse: index 3 is past the accessor's 3 elements",
        ),
        (
            "cut.glb",
            cut_glb(),
            "the GLB file is cut short: its BIN chunk announces 44 bytes and holds 34",
        ),
    ],
)
def test_damaged_scene_files_are_refused_naming_the_damage(tmp_path, name, content, message):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    with pytest.raises(SceneFileError) as caught:
        load_scene(path)
    assert str(caught.value) == f"{path}: {message}"


def test_a_vertex_no_triangle_uses_may_be_no_point(tmp_path):
    path = tmp_path / "spare.ply"
    path.write_text(
        PLY_HEADER.replace("vertex 4", "vertex 5").replace("face 2", "face 1")
        + PLY_VERTICES
        + "nan nan nan\n3 0 1 2\n"
    )
    assert triangles(load_scene(path)) == {"spare": [[[0, 0, 0], [1, 0, 0], [0, 1, 0]]]}


SOUND_FILES = {
    "scene.obj": b"vt 0 0\nvn 0 0 1\no A\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf -3/-1/-1 -2/-1/-1 -1/1/1\n"
    b"g G\nf 1 2 3\n",
    "scene.ply": (PLY_HEADER + PLY_VERTICES + "3 0 1 2\n3 1 3 2\n").encode(),
    "scene.gltf": json.dumps(gltf_tree(*sparse_triangle(True))).encode(),
    "scene.glb": glb_bytes(gltf_tree(BLOB), BLOB),
}


@st.composite
def damaged_files(draw):
    """A sound scene file with a few bytes changed, cut out, put in, or its end cut off."""
    name = draw(st.sampled_from(sorted(SOUND_FILES)))
    data = bytearray(SOUND_FILES[name])
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        change = draw(st.sampled_from(["byte", "cut", "insert", "end"]))
        bytes_ = st.binary(min_size=1, max_size=4) | st.sampled_from(
            [b"-", b"0", b"/", b"\n", b"9"]
        )
        if change == "byte":
            data[at : at + 1] = draw(bytes_)[:1]
        elif change == "cut":
            del data[at : at + draw(st.integers(1, 8))]
        elif change == "insert":
            data[at:at] = draw(bytes_)
        else:
            del data[at:]
    return name, bytes(data)


@settings(max_examples=150, deadline=None)
@given(damaged=damaged_files())
def test_a_damaged_scene_file_loads_or_raises_one_scene_file_error_line(damaged):
    name, data = damaged
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / name
        path.write_bytes(data)
        message = f"{path}: loaded"
        try:
            load_scene(path)
        except SceneFileError as error:
            message = str(error)
    assert message.startswith(f"{path}: ") and "\n" not in message
