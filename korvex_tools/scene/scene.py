"""A triangle scene with its tree of named objects, ready to become a korvex.Lidar."""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import RuleError, SceneFileError, ToolsError

if TYPE_CHECKING:
    from .rules import Rule

if TYPE_CHECKING:
    import korvex

# Scan rows carry object ids as float32, which holds every whole number up to this one exactly.
EXACT_ID_LIMIT = 2**24


@dataclass
class Scene:
    """A mesh and its semantics.

    vertices: (N, 3) float32; indices: (M, 3) uint32; prim_obj_ids: (M,) int32,
    the object of each triangle, a position in ``semantics`` (an object's id is its position
    there; scan rows carry it as float32, exact up to 2**24). ``semantics`` is
    the list that ``Lidar.set_semantics`` takes: one dict per scene-graph node
    with "id", "name", "parent", "class", "class_id". ``prim_class_ids`` is an
    optional (M,) int32 class per triangle (0: none). ``rules`` is an optional
    list for ``Lidar.set_class_rules``; ``class_names`` maps labels to names
    for legends. ``start`` is a suggested sensor position (x, y, z) or None.
    """

    vertices: np.ndarray
    indices: np.ndarray
    prim_obj_ids: np.ndarray
    semantics: list[dict[str, Any]]
    prim_class_ids: np.ndarray | None = None
    rules: list[dict[str, Any]] | None = None
    class_names: dict[int, str] = field(default_factory=dict)
    start: tuple[float, float, float] | None = None

    def __post_init__(self) -> None:
        self.vertices = np.ascontiguousarray(self.vertices, dtype=np.float32).reshape(-1, 3)
        self.indices = np.ascontiguousarray(self.indices, dtype=np.uint32).reshape(-1, 3)
        self.prim_obj_ids = np.ascontiguousarray(self.prim_obj_ids, dtype=np.int32).reshape(-1)
        if len(self.prim_obj_ids) != len(self.indices):
            raise SceneFileError("a scene needs one object id per triangle")
        if len(self.indices) and int(self.indices.max()) >= len(self.vertices):
            raise SceneFileError("a triangle refers to a vertex that does not exist")
        if self.prim_class_ids is not None:
            self.prim_class_ids = np.ascontiguousarray(self.prim_class_ids, dtype=np.int32).reshape(
                -1
            )
            if len(self.prim_class_ids) != len(self.indices):
                raise SceneFileError("a scene needs one class id per triangle, or none")

    @property
    def triangle_count(self) -> int:
        return len(self.indices)

    def bounds(self) -> np.ndarray:
        """(2, 3) float64: the lowest and highest corner of the vertices (zeros when empty)."""
        if not len(self.vertices):
            return np.zeros((2, 3))
        return np.stack([self.vertices.min(axis=0), self.vertices.max(axis=0)]).astype(np.float64)

    def object_names(self) -> list[str]:
        """Name of each object id, in id order."""
        return [str(node["name"]) for node in self.semantics]

    def make_lidar(self) -> korvex.Lidar:
        """A korvex.Lidar of this scene with its semantics, triangle classes and rules loaded.

        Rules are checked first (the Lidar ignores some mistakes without a word, such as a tuple
        of patterns); a refusal raises RuleError for the rules, SceneFileError for the rest.
        A scene of more than 2**24 objects warns: the scan rows hold object ids
        as float32, exact only up to 16,777,216, so larger ids come back rounded.
        """
        from .lidar_builder import build_lidar

        rules = self._parsed_rules()
        if len(self.semantics) > EXACT_ID_LIMIT:
            warnings.warn(
                f"the scene has {len(self.semantics):,} objects; scan rows hold object ids exactly "
                f"only up to {EXACT_ID_LIMIT:,} (2**24), so larger ids come back rounded",
                stacklevel=2,
            )
        return build_lidar(
            self.vertices,
            self.indices,
            self.prim_obj_ids,
            self.semantics,
            prim_class_ids=self.prim_class_ids,
            rules=rules,
        )

    def tables_lidar(self) -> korvex.Lidar:
        """A korvex.Lidar of this scene's objects and rules without its triangles: cheap to build,
        for what the tables answer alone (label names, instances)."""
        from .lidar_builder import tables_lidar

        return tables_lidar(self.semantics, self._parsed_rules())

    def _parsed_rules(self) -> list[Rule] | None:
        from .rules import parse_rules

        if self.rules is None:
            return None
        try:
            return parse_rules(self.rules)
        except ToolsError as exc:
            raise RuleError(f"the scene's rules: {exc}") from None
