"""Loading scene files through trimesh into a Scene with one object per scene-graph node.

* glTF / GLB: the node tree as written, names as written (two nodes named
  "Car" are two objects named "Car"); a node's ``extras`` may give
  ``class_id`` (a whole number, or text holding one) and ``class`` (text).
  glTF is +Y up: the scene is turned to +Z up unless ``up_axis`` says otherwise.
* OBJ: each ``o`` line starts a node (two ``o Car`` lines are two objects),
  each ``g`` group a child node of the object it appears in (a root node when
  there is none; a group named again in one object is the same group); faces
  outside any object or group belong to a node named after the file.
* PLY, STL and the other mesh formats trimesh reads: one node per mesh.

Class ids come, in this order, from the node's own metadata, from a class
table on the node's name (``classes``), and from its parent node (unless
``inherit_classes`` is off). A node without any gets class id 0.

``up_axis`` ("+z", "+y", "-x", ...) says which way is up in the file; the
scene is turned so that it is +Z up. By default glTF files are +Y up and the
other formats +Z up; a scene that, read so, looks to lie on its side (its ground
a wall) warns with a SceneOrientationWarning naming the up axis to give.
"""

from __future__ import annotations

import io
import os
import re
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import SceneFileError, ToolsError, file_error, naming_file, one_line
from .classes import ClassEntry, ClassTable, class_entry
from .gltf_nodes import node_position, tokenise
from .obj_indices import absolute_indices
from .orientation import SceneOrientationWarning, side_view
from .ply_checks import check_ply_faces, check_ply_rows, explain_ply_failure
from .scene import Scene
from .trimesh_import import import_trimesh
from .up_axis import to_z_up, up_axis_of


@dataclass
class _Node:
    """One scene-graph node before it becomes an object: its meshes are world-frame arrays."""

    name: str
    parent: int | None  # position of the parent node in the node list
    metadata: Mapping[str, Any] = field(default_factory=dict)
    meshes: list[tuple[np.ndarray, np.ndarray]] = field(default_factory=list)


def load_scene(
    path: str | os.PathLike[str],
    classes: ClassTable | Mapping[str, Any] | list[Any] | str | os.PathLike[str] | None = None,
    inherit_classes: bool = True,
    up_axis: str | None = None,
) -> Scene:
    """A Scene of the mesh file at ``path``, +Z up; every failure to read it raises ToolsError.

    ``classes``: a class table, its data, or the path of a class table file (JSON/YAML).
    """
    path = Path(path)
    axis = up_axis_of(path, up_axis)
    if not path.is_file():
        raise file_error(
            path, "no such file" if not path.exists() else "not a file", SceneFileError
        )
    if isinstance(classes, (str, os.PathLike)):
        table = ClassTable.from_file(classes)
    else:
        table = ClassTable.from_value(classes)
    with naming_file(path, SceneFileError):
        suffix = path.suffix.lower()
        if suffix == ".stl":
            _check_stl_length(path)
        try:
            if suffix == ".ply":
                check_ply_rows(path)
            nodes = _obj_nodes(path) if suffix == ".obj" else _graph_nodes(path)
        except ToolsError:
            raise
        except Exception as exc:  # trimesh raises many kinds for a damaged file
            raise SceneFileError(f"cannot read the scene: {one_line(exc)}") from None
        scene = _assemble(nodes, table, inherit_classes)
        if scene.triangle_count == 0:
            raise SceneFileError("the scene holds no triangles")
    scene.vertices = to_z_up(scene.vertices, axis)
    if up_axis is None:
        view = side_view(scene.vertices, scene.indices, axis)
        if view is not None:
            warnings.warn(SceneOrientationWarning(str(path), view), stacklevel=2)
    return scene


# A binary STL: an 80-byte header, the triangle count (uint32), then 50 bytes per triangle.
_STL_HEADER, _STL_TRIANGLE = 84, 50


def _check_stl_length(path: Path) -> None:
    """Name the damage of an STL file cut short, which trimesh reads as one without triangles."""
    size = path.stat().st_size
    with open(path, "rb") as stream:
        start = stream.read(1024)
        stream.seek(max(0, size - 1024))
        end = stream.read()
    count = int.from_bytes(start[80:84], "little") if size >= _STL_HEADER else 0
    announced = _STL_HEADER + _STL_TRIANGLE * count
    # Keywords in any case, names in UTF-8, perhaps after a byte-order mark, as readers take them.
    text_start = start.removeprefix(b"\xef\xbb\xbf").lstrip().lower()
    if text_start.startswith(b"solid") and b"\0" not in start and size != announced:
        if b"endsolid" not in end.lower():
            raise ToolsError("the text STL file is cut short: it ends before its `endsolid` line")
        return
    if size == 0:
        raise ToolsError("the STL file is empty")
    if size < _STL_HEADER:
        raise ToolsError(
            f"the binary STL file is cut short: {size} bytes, less than its {_STL_HEADER}-byte "
            "header"
        )
    if size < announced:
        raise ToolsError(
            f"the binary STL file is cut short: its header announces {count:,} triangles "
            f"({announced:,} bytes), the file has {size:,} bytes "
            f"({(size - _STL_HEADER) // _STL_TRIANGLE:,} whole triangles)"
        )


def _graph_nodes(path: Path) -> list[_Node]:
    trimesh = import_trimesh()

    if path.suffix.lower() in (".gltf", ".glb"):
        # Node names as written: the loader would make them unique ("Car_1").
        tokenised = tokenise(path)
        loaded = trimesh.load_scene(
            io.BytesIO(tokenised.data),
            file_type=tokenised.file_type,
            resolver=trimesh.resolvers.FilePathResolver(str(path)),
        )
        file_names: list[str] | None = tokenised.names
    else:
        try:
            loaded = trimesh.load_scene(str(path))
        except Exception:
            if path.suffix.lower() == ".ply":
                explain_ply_failure(path)
            raise
        file_names = None
        for mesh in loaded.geometry.values():
            check_ply_faces(getattr(mesh, "metadata", {}).get("_ply_raw"))
    graph = loaded.graph
    base = graph.base_frame
    children = graph.transforms.children
    nodes: list[_Node] = []
    stack = list(reversed(children.get(base, [])))
    parents: dict[str, int | None] = dict.fromkeys(stack)
    # Depth first, children in the order trimesh keeps them, so every parent precedes its children.
    while stack:
        frame = stack.pop()
        edge = graph.transforms.edge_data.get((graph.transforms.parents.get(frame), frame), {})
        geometry_name = graph.transforms.node_data.get(frame, {}).get("geometry")
        mesh = loaded.geometry.get(geometry_name) if geometry_name is not None else None
        position = node_position(frame) if file_names is not None else None
        if file_names is not None and position is None and parents[frame] is not None:
            # A frame the loader added for one primitive of a node's mesh: part of that node.
            node = nodes[parents[frame]]  # type: ignore[index]
            index = parents[frame]
        else:
            name = (
                file_names[position]
                if file_names is not None and position is not None
                else _display_name(frame, path)
            )
            node = _Node(name, parents[frame], edge.get("metadata") or {})
            nodes.append(node)
            index = len(nodes) - 1
        if mesh is not None and hasattr(mesh, "faces") and len(mesh.faces):
            transform, _ = graph[frame]
            node.meshes.append(
                (trimesh.transform_points(mesh.vertices, transform), np.asarray(mesh.faces))
            )
        for child in reversed(children.get(frame, [])):
            parents[child] = index
            stack.append(child)
    return nodes


def _display_name(name: str, path: Path) -> str:
    # Single-mesh formats name their one node after the file; the stem reads better in rules.
    return path.stem if name == path.name else name


_OBJ_DIRECTIVE = re.compile(r"^[ \t]*([og])(?:[ \t]+([^\r\n]*?))?[ \t]*$", re.MULTILINE)


def _obj_nodes(path: Path) -> list[_Node]:
    """Nodes of an OBJ file: objects, their groups, and a file node for loose faces.

    Every ``o``/``g`` line is rewritten to an ``o`` line naming a unique
    section token, so that trimesh splits the faces by section and the
    object/group names survive whatever characters they hold.
    """
    trimesh = import_trimesh()

    text = absolute_indices(path.read_text(encoding="utf-8", errors="replace"))
    # A section is (object occurrence, object name, group name): every `o` line starts a new
    # object, even one named like an earlier object; a group named again within one object
    # continues that group.
    Key = tuple[int, str | None, str | None]
    sections: dict[Key, str] = {}
    state: dict[str, Any] = {"count": 0, "o": None, "g": None}

    def token_for(key: Key) -> str:
        return sections.setdefault(key, f"kvx_section_{len(sections)}")

    def rewrite(match: re.Match[str]) -> str:
        kind, name = match.group(1), (match.group(2) or None)
        if kind == "o":
            state["count"] += 1
            state["o"], state["g"] = name, None
        else:
            state["g"] = name
        return f"o {token_for((state['count'], state['o'], state['g']))}"

    rewritten = f"o {token_for((0, None, None))}\n" + _OBJ_DIRECTIVE.sub(rewrite, text)
    loaded = trimesh.load_scene(
        io.BytesIO(rewritten.encode("utf-8")),
        file_type="obj",
        split_objects=True,
        group_material=False,
        skip_materials=True,
    )
    meshes = {name: mesh for name, mesh in loaded.geometry.items() if hasattr(mesh, "faces")}
    nodes: list[_Node] = []
    position: dict[Key, int] = {}

    def node_for(key: Key) -> _Node:
        if key not in position:
            occurrence, obj, group = key
            if group is None:
                nodes.append(_Node(obj if obj is not None else path.stem, None))
            else:
                parent = node_index((occurrence, obj, None)) if occurrence else None
                nodes.append(_Node(group, parent))
            position[key] = len(nodes) - 1
        return nodes[position[key]]

    def node_index(key: Key) -> int:
        node_for(key)
        return position[key]

    for key, token in sections.items():
        mesh = meshes.get(token)
        if mesh is not None and len(mesh.faces):
            node_for(key).meshes.append((np.asarray(mesh.vertices), np.asarray(mesh.faces)))
    return nodes


def _assemble(nodes: list[_Node], table: ClassTable, inherit: bool) -> Scene:
    names = _usable_names(nodes)
    vertices, indices, object_ids = [], [], []
    semantics: list[dict[str, Any]] = []
    classes: list[ClassEntry | None] = []
    offset = 0
    for object_id, (node, name) in enumerate(zip(nodes, names)):
        parent_id = node.parent
        try:
            own = _metadata_class(node.metadata) or table.lookup(name)
        except ToolsError as exc:
            raise SceneFileError(f"node {name!r}: {exc}") from None
        if own is None and inherit and parent_id is not None:
            own = classes[parent_id]
        classes.append(own)
        class_id, class_name = own or (0, "")
        semantics.append(
            {
                "id": object_id,
                "name": name,
                "parent": names[parent_id] if parent_id is not None else None,
                "class": class_name,
                "class_id": class_id,
            }
        )
        for mesh_vertices, faces in node.meshes:
            vertices.append(_float32_vertices(mesh_vertices, faces, name))
            indices.append(np.asarray(faces, dtype=np.int64) + offset)
            object_ids.append(np.full(len(faces), object_id, dtype=np.int32))
            offset += len(mesh_vertices)
    class_names = {entry[0]: entry[1] for entry in classes if entry is not None and entry[0] != 0}
    return Scene(
        np.concatenate(vertices) if vertices else np.zeros((0, 3), np.float32),
        np.concatenate(indices) if indices else np.zeros((0, 3), np.uint32),
        np.concatenate(object_ids) if object_ids else np.zeros(0, np.int32),
        semantics,
        class_names=class_names,
    )


def _float32_vertices(vertices: np.ndarray, faces: np.ndarray, node: str) -> np.ndarray:
    """(N, 3) float32 of a node's world-frame vertices; refuses one of its triangles' vertices
    that is not a point there (NaN, infinite, or beyond float32's range, where a transform of
    1e39 puts it). A vertex no triangle uses is kept as it is."""
    shape = np.shape(vertices)
    if len(shape) != 2 or shape[1] != 3:
        # The loader cuts every vertex of an OBJ file to the shortest of its `v` lines.
        raise SceneFileError(
            f"node {node!r}: a vertex has {shape[-1] if len(shape) == 2 else 'no'} coordinates, "
            "not 3"
        )
    with np.errstate(over="ignore", invalid="ignore"):
        narrow = np.asarray(vertices, dtype=np.float32)
    bad = ~np.isfinite(narrow).all(axis=1)
    if bad.any():
        used = np.zeros(len(narrow), bool)
        used[np.asarray(faces).reshape(-1)] = True
        bad &= used
    if bad.any():
        x, y, z = np.asarray(vertices, dtype=np.float64)[np.argmax(bad)]
        where = f"({x:g}, {y:g}, {z:g})"
        if np.isfinite([x, y, z]).all():
            raise SceneFileError(
                f"node {node!r}: a vertex lands at {where}, beyond the float32 range of scene "
                f"vertices (±{np.finfo(np.float32).max:.3g})"
            )
        raise SceneFileError(f"node {node!r}: a vertex lands at {where}, which is no point")
    return narrow


def _usable_names(nodes: list[_Node]) -> list[str]:
    """Node names as objects carry them: the file's own, with an empty one made ``node_<i>``.

    An empty name would become every parentless object's parent. The Lidar
    links a child to the last object bearing its parent's name, so when nodes
    sharing a name have children and differ in their ancestors' names, a
    warning says that rules on those ancestors see the last one's.
    """
    names = [node.name or f"node_{i}" for i, node in enumerate(nodes)]
    chains: dict[str, set[tuple[str, ...]]] = {}
    for i in sorted({node.parent for node in nodes if node.parent is not None}):
        chains.setdefault(names[i], set()).add(tuple(_ancestor_names(nodes, names, i)))
    for name, found in chains.items():
        if len(found) > 1:
            warnings.warn(
                f"several nodes named {name!r} have children and different ancestors; rules "
                "see the "
                f"ancestors of the last one for all their children",
                stacklevel=4,
            )
    return names


def _ancestor_names(nodes: list[_Node], names: list[str], index: int) -> list[str]:
    chain, parent = [], nodes[index].parent
    while parent is not None:
        chain.append(names[parent])
        parent = nodes[parent].parent
    return chain


def _metadata_class(metadata: Mapping[str, Any]) -> ClassEntry | None:
    if not isinstance(metadata, Mapping) or "class_id" not in metadata:
        return None
    return class_entry({"class_id": metadata["class_id"], "class": metadata.get("class", "")})
