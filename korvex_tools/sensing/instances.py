"""Instances: the labelled object that owns a hit.

An object carries a class when its node has a class (``class_id`` or ``class``), when its name
matches the pattern by which a rule names the object it labels (``Parent``, or the first of
``Parents``), or when it is a child of the group a legacy rule labels (``search_name``): each child
of that group is one thing. A hit's instance is the nearest of its object and that object's
ancestors that carries a class, so the body, cabin and wheels of a car are one instance, the car;
-1 when none does.
"""

from __future__ import annotations

import contextlib
import re
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np


def instance_table(
    semantics: Sequence[Mapping[str, Any]], rules: Sequence[Mapping[str, Any]] | None = None
) -> np.ndarray:
    """(N,) int64: for each object id (a position in ``semantics``) its instance, or -1."""
    names = [str(node.get("name", "")) for node in semantics]
    # A parent is named, and a later node of the same name wins, as the Lidar resolves it.
    by_name = {name: i for i, name in enumerate(names)}
    parents = [
        by_name.get(str(node.get("parent")), -1) if node.get("parent") else -1 for node in semantics
    ]
    patterns, groups = _naming_patterns(rules or [])
    carries = np.zeros(len(names), dtype=bool)
    for i, node in enumerate(semantics):
        carries[i] = bool(node.get("class_id") or node.get("class"))
        carries[i] |= any(p.search(names[i]) for p in patterns)
        carries[i] |= parents[i] >= 0 and names[parents[i]] in groups
    table = np.full(len(names), -1, dtype=np.int64)
    for i in range(len(names)):
        table[i] = _owner(i, parents, carries, table)
    return table


def instances_of(objects: np.ndarray, table: np.ndarray) -> np.ndarray:
    """(R,) int64 instance of each of the (R,) object ids; -1 for an id outside the table."""
    objects = np.asarray(objects)
    # One -1 past the table answers every id outside it.
    padded = np.append(table, -1)
    inside = (objects >= 0) & (objects < len(table))
    return padded[np.where(inside, objects, len(table))]


def _owner(i: int, parents: list[int], carries: np.ndarray, table: np.ndarray) -> int:
    seen = set()
    node = i
    while node >= 0 and node not in seen:
        if carries[node]:
            return node
        if node < i:  # already worked out: the answer for the rest of the chain
            return int(table[node])
        seen.add(node)
        node = parents[node]
    return -1


def _naming_patterns(rules: Sequence[object]) -> tuple[list[re.Pattern[str]], set[str]]:
    patterns: list[re.Pattern[str]] = []
    groups: set[str] = set()
    # A scene's rules are what its file held: an entry that is not a mapping names nothing.
    for rule in rules:
        if not isinstance(rule, Mapping):
            continue
        flags = re.IGNORECASE if rule.get("regex_case_insensitive", True) else 0
        first = rule.get("Parent")
        if first is None and rule.get("Parents"):
            first = next(iter(rule["Parents"]))
        if isinstance(first, str) and first:
            # The Lidar refuses a rule with a bad pattern when it is loaded.
            with contextlib.suppress(re.error):
                patterns.append(re.compile(first, flags))
        if rule.get("search_name"):
            groups.add(str(rule["search_name"]))
    return patterns, groups
