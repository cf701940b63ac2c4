"""The node tree of a glTF file checked before it is loaded.

glTF 2.0: "The node hierarchy MUST be a set of disjoint strict trees. That is node hierarchy MUST
NOT contain cycles and each node MUST have zero or one parent node." A node's ``children`` and
``mesh`` and a scene's ``nodes`` are positions in the file's lists. The mesh loader takes a
cycle, or a mesh that is not there, for a node without triangles, and a child that is not there
for an IndexError; here each is refused naming the node.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, TypeGuard

from .._errors import SceneFileError


def is_index(value: Any, count: int) -> TypeGuard[int]:
    """Whether ``value`` is a position in a list of ``count`` (a whole number, not a bool)."""
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < count


def check_node_tree(header: dict[str, Any], names: list[str]) -> None:
    """Refuse a reference to a node, mesh or scene that is not there, a node with two parents
    and a cycle of nodes; ``names`` are the nodes' names in the file ("" for none)."""
    nodes = header.get("nodes", [])
    meshes = header.get("meshes", [])
    count = len(nodes)

    def node(i: int) -> str:
        return f"node {i} ({names[i]!r})" if names[i] else f"node {i}"

    parents: dict[int, int] = {}
    for i, item in enumerate(nodes):
        mesh = item.get("mesh")
        if mesh is not None and not is_index(mesh, len(meshes) if isinstance(meshes, list) else 0):
            raise SceneFileError(f"{node(i)}: mesh {mesh!r} {_missing(meshes, 'mesh', 'meshes')}")
        children = item.get("children", [])
        if not isinstance(children, list):
            raise SceneFileError(f"{node(i)}: `children` must be a list of node positions")
        for child in children:
            if not is_index(child, count):
                raise SceneFileError(f"{node(i)}: child {child!r} {_missing(nodes, 'node')}")
            if child in parents:
                raise SceneFileError(
                    f"{node(child)} has two parents, {node(parents[child])} and {node(i)}: "
                    "glTF nodes form trees"
                )
            parents[child] = i
    _refuse_cycles(parents, count, node)
    _check_scenes(header, count)


def _refuse_cycles(parents: dict[int, int], count: int, node: Callable[[int], str]) -> None:
    """With one parent at most per node, a cycle is a chain of parents that comes back."""
    rooted = [False] * count
    for start in range(count):
        chain: list[int] = []
        seen: set[int] = set()
        current: int | None = start
        while current is not None and not rooted[current]:
            if current in seen:
                loop = chain[chain.index(current) :] + [current]
                raise SceneFileError(
                    f"the nodes form a cycle ({' -> '.join(node(i) for i in loop)}): "
                    "glTF nodes form trees"
                )
            seen.add(current)
            chain.append(current)
            current = parents.get(current)
        for i in chain:
            rooted[i] = True


def _check_scenes(header: dict[str, Any], count: int) -> None:
    scenes = header.get("scenes", [])
    if not isinstance(scenes, list):
        raise SceneFileError("`scenes` of a glTF file must be a list")
    chosen = header.get("scene")
    if chosen is not None and not is_index(chosen, len(scenes)):
        raise SceneFileError(f"scene {chosen!r} {_missing(scenes, 'scene')}")
    for position, scene in enumerate(scenes):
        roots = scene.get("nodes", []) if isinstance(scene, dict) else None
        if not isinstance(roots, list):
            raise SceneFileError(f"scene {position}: `nodes` must be a list of node positions")
        for root in roots:
            if not is_index(root, count):
                raise SceneFileError(
                    f"scene {position}: node {root!r} {_missing(header.get('nodes', []), 'node')}"
                )


def _missing(items: Any, singular: str, plural: str = "") -> str:
    """How a reference outside a list is named: "does not exist (the file has 3 nodes)"."""
    count = len(items) if isinstance(items, list) else 0
    things = singular if count == 1 else plural or f"{singular}s"
    return f"does not exist (the file has {count} {things})"
