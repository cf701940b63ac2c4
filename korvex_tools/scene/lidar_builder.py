"""Building a korvex.Lidar from a scene's arrays and tables, the one place that does.

The module refuses what it cannot take with RuntimeError; here that becomes the tools' errors:
SceneFileError for the scene's data (the mesh, the object tree, the triangle classes, the class
maps), RuleError for the rules (a pattern the kernel's regular-expression grammar refuses: the
only fault ``rules.parse_rules`` cannot see).
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import RuleError, SceneFileError, ToolsError, file_error
from .rules import Rule, rule_elements

if TYPE_CHECKING:
    import korvex


def build_lidar(
    vertices: np.ndarray,
    indices: np.ndarray,
    prim_obj_ids: np.ndarray,
    semantics: Sequence[Mapping[str, Any]],
    *,
    prim_class_ids: np.ndarray | None = None,
    rules: Sequence[Rule] | None = None,
    rules_source: str | os.PathLike[str] | None = None,
    face_class_map: Mapping[int, int] | None = None,
    object_class_map: Mapping[int, int] | None = None,
) -> korvex.Lidar:
    """A korvex.Lidar of the mesh (vertices (N, 3) float32, indices (M, 3) uint32, prim_obj_ids
    (M,) int32) with its objects, triangle classes ((M,) int32 or None), class maps and parsed
    rules loaded; a refusal raises SceneFileError, or RuleError naming ``rules_source``."""
    import korvex

    with _refused(SceneFileError, "the scene was refused"):
        lidar = korvex.Lidar(vertices, indices, prim_obj_ids)
        lidar.set_semantics(list(semantics))
        if prim_class_ids is not None and len(indices):
            lidar.set_prim_class_ids(prim_class_ids)
        if face_class_map:
            lidar.set_face_class_map(dict(face_class_map))
        if object_class_map:
            lidar.set_object_class_map(dict(object_class_map))
    if rules is not None:
        set_rules(lidar, rules, rules_source)
    return lidar


def tables_lidar(
    semantics: Sequence[Mapping[str, Any]], rules: Sequence[Rule] | None
) -> korvex.Lidar:
    """A Lidar without triangles, holding only the tables (objects, rules): cheap to build, for
    what the tables answer alone (label names, instances)."""
    return build_lidar(
        np.zeros((0, 3), np.float32),
        np.zeros((0, 3), np.uint32),
        np.zeros(0, np.int32),
        semantics,
        rules=rules,
    )


def set_rules(
    lidar: korvex.Lidar, rules: Sequence[Rule], source: str | os.PathLike[str] | None = None
) -> None:
    """Load parsed rules into ``lidar``; a refusal raises RuleError, naming ``source`` if given."""
    with _refused(RuleError, "the rules were refused", source):
        lidar.set_class_rules(rule_elements(rules))


@contextlib.contextmanager
def _refused(
    kind: type[ToolsError], what: str, source: str | os.PathLike[str] | None = None
) -> Iterator[None]:
    try:
        yield
    except RuntimeError as exc:
        message = f"{what}: {exc}"
        raise (kind(message) if source is None else file_error(source, message, kind)) from None
