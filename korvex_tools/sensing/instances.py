"""Instances: the labelled object that owns a hit.

An object carries a class when its node has a class (``class_id`` or ``class``), when its name
matches the pattern by which a rule names the object it labels (``Parent``, or the first of
``Parents``), or when it is a child of the group a legacy rule labels (``search_name``): each child
of that group is one thing. A hit's instance is the nearest of its object and that object's
ancestors that carries a class, so the body, cabin and wheels of a car are one instance, the car;
-1 when none does.

The Lidar answers this from its own tables (``korvex_tools._details.object_instances``): its
object tree with the parents as it linked them, its rules and its own pattern matcher, in one pass
that stays linear in the number of objects for any order of the tree and for cycles. So an
object's parent is looked up by name even when that name is empty: with an object named "", every
object without a parent hangs under it (the last of them, as a later name wins).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import RuleError

if TYPE_CHECKING:
    import korvex


def object_instances(lidar: korvex.Lidar) -> np.ndarray:
    """(N,) int64: for each object id of ``lidar`` (a position in its semantics) its instance,
    or -1. A rule's naming pattern that cannot be searched in a name (one too long, a search that
    takes too long) raises RuleError."""
    from .._details import object_instances as native_instances

    try:
        return native_instances(lidar)
    except RuntimeError as exc:
        raise RuleError(f"the instance table: {exc}") from None


def instance_table(
    semantics: Sequence[Mapping[str, Any]], rules: Sequence[Mapping[str, Any]] | None = None
) -> np.ndarray:
    """(N,) int64: for each object id (a position in ``semantics``) its instance, or -1, as a
    Lidar of these objects and (checked) rules gives it. A node without an ``id`` takes its
    position."""
    from ..scene.lidar_builder import tables_lidar
    from ..scene.rules import parse_rules

    nodes = [node if "id" in node else {**node, "id": i} for i, node in enumerate(semantics)]
    parsed = parse_rules(list(rules)) if rules is not None else None
    return object_instances(tables_lidar(nodes, parsed))


def instances_of(objects: np.ndarray, table: np.ndarray) -> np.ndarray:
    """(R,) int64 instance of each of the (R,) object ids; -1 for an id outside the table."""
    objects = np.asarray(objects)
    # One -1 past the table answers every id outside it.
    padded = np.append(table, -1)
    inside = (objects >= 0) & (objects < len(table))
    return padded[np.where(inside, objects, len(table))]
