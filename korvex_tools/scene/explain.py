"""Which label each object of a scene gets, and what gave it: a rule, a class, or nothing.

The answer comes from the Lidar itself, not from a second implementation of
its rules: a probe scene holds one small triangle per object (one per object
and triangle class, when the object's triangles carry classes) with the
scene's object tree, and one ray is cast at each. The same probe with every
rule's label replaced by the rule's position, read with the scan statistics,
tells which rule decided.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .lidar_builder import build_lidar
from .rules import FlexibleRule, LegacyRule, Rule, default_label, parse_rules

if TYPE_CHECKING:
    import korvex

    from .scene import Scene

# Scan counter -> how a label was found.
_WAYS = {
    "face_via_rule": "triangle class {cls} through rule {rule}",
    "face_via_map": "triangle class {cls} through the class map",
    "face_direct": "triangle class {cls} itself",
    "object_via_rule": "object class {cls} through rule {rule}",
    "object_via_map": "object class {cls} through the class map",
    "object_direct": "object class {cls} itself",
    "regex_match": "rule {rule}",
    "legacy_match": "rule {rule}",
    "unclassified": "nothing (unclassified)",
}


@dataclass(frozen=True)
class Explanation:
    """One object (or one triangle class of it): its label and what gave it."""

    object_id: int
    name: str
    triangle_class: int  # 0 when the object's triangles carry no class
    label: int
    source: str  # "rule 2", "object class 4 itself", "nothing (unclassified)", ...
    rule: int | None  # position of the deciding rule in the rule list, if a rule decided
    default_applied: bool  # the default label replaced a label of 0


def explain_labels(scene: Scene, rules: list[dict[str, Any]] | None = None) -> list[Explanation]:
    """One Explanation per object of ``scene`` (per object and triangle class), in object order.

    ``rules`` are checked rules (``check_rules``); None uses the scene's own.
    """
    parsed = parse_rules((scene.rules if rules is None else rules) or [])
    probes = _probe_triangles(scene)
    if not probes:
        return []
    real = _probe_lidar(scene, probes, parsed)
    coded_rules, flexible_at, legacy_at = _coded(parsed)
    coded = _probe_lidar(scene, probes, coded_rules)
    default = default_label(parsed)
    names = scene.object_names()
    explanations = []
    for position, (object_id, triangle_class) in enumerate(probes):
        origin, direction = _probe_ray(position)
        label = int(real.scan_with_info(origin, direction)[0, 4])
        coded.get_and_reset_stats()
        coded_label = int(coded.scan_with_info(origin, direction)[0, 4])
        stats = coded.get_and_reset_stats()
        way = next(key for key in _WAYS if stats.get(key, 0))
        rule = None
        if way in ("face_via_rule", "object_via_rule", "regex_match"):
            rule = flexible_at[coded_label]
        elif way == "legacy_match":
            rule = legacy_at[coded_label]
        object_class = int(scene.semantics[object_id].get("class_id") or 0)
        source = _WAYS[way].format(
            cls=triangle_class if way.startswith("face") else object_class, rule=rule
        )
        before_default = _label_before_default(way, rule, parsed, triangle_class, object_class)
        replaced = default is not None and default >= 0 and before_default == 0
        explanations.append(
            Explanation(object_id, names[object_id], triangle_class, label, source, rule, replaced)
        )
    return explanations


def explanation_table(explanations: list[Explanation], label_names: Mapping[int, str]) -> str:
    """The explanations as aligned text lines: id, object, label (with its name), what gave it."""
    rows = [("id", "object", "label", "given by")]
    for item in explanations:
        name = item.name + (
            f" (triangle class {item.triangle_class})" if item.triangle_class > 0 else ""
        )
        label = f"{item.label} {label_names.get(item.label, '')}".strip()
        source = item.source + (", then the default label" if item.default_applied else "")
        rows.append((str(item.object_id), name, label, source))
    widths = [max(len(row[column]) for row in rows) for column in range(3)]
    return "\n".join(
        f"{row[0]:>{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]:<{widths[2]}}  {row[3]}"
        for row in rows
    )


def _probe_triangles(scene: Scene) -> list[tuple[int, int]]:
    """(object id, triangle class) pairs that occur in the scene, objects without triangles
    included."""
    pairs: set[tuple[int, int]] = {(object_id, 0) for object_id in range(len(scene.semantics))}
    if scene.prim_class_ids is not None and scene.triangle_count:
        classes = np.where(scene.prim_class_ids > 0, scene.prim_class_ids, 0)
        found = np.unique(
            np.stack([scene.prim_obj_ids.astype(np.int64), classes.astype(np.int64)], axis=1),
            axis=0,
        )
        with_class = {int(o) for o, c in found if c > 0}
        without_class = {int(o) for o, c in found if c == 0}
        pairs = {
            (o, 0) for o in range(len(scene.semantics)) if o in without_class or o not in with_class
        }
        pairs |= {(int(o), int(c)) for o, c in found if c > 0}
    return sorted(pairs)


def _probe_lidar(scene: Scene, probes: list[tuple[int, int]], rules: list[Rule]) -> korvex.Lidar:
    count = len(probes)
    base = np.arange(count, dtype=np.float32)[:, None] * np.float32(2.0)
    corners = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float32)
    vertices = (
        corners[None, :, :]
        + np.concatenate([base, np.zeros((count, 2), np.float32)], axis=1)[:, None, :]
    ).reshape(-1, 3)
    indices = np.arange(3 * count, dtype=np.uint32).reshape(-1, 3)
    classes = np.array([c for _, c in probes], dtype=np.int32)
    return build_lidar(
        vertices,
        indices,
        np.array([o for o, _ in probes], dtype=np.int32),
        scene.semantics,
        prim_class_ids=classes if classes.any() else None,
        rules=rules,
    )


def _probe_ray(position: int) -> tuple[np.ndarray, np.ndarray]:
    origin = np.array([[2.0 * position + 0.25, 0.25, 1.0]], dtype=np.float32)
    return origin, np.array([[0.0, 0.0, -1.0]], dtype=np.float32)


def _coded(rules: list[Rule]) -> tuple[list[Rule], list[int], list[int]]:
    """The rules with each label replaced by the rule's place among its kind, and the places'
    positions.

    A negative label stays negative: it sends the search on, and must do so in the probe too.
    The default label is dropped, so a rule's 0 stays visible.
    """
    coded: list[Rule] = []
    flexible_at: list[int] = []  # rule positions of the flexible rules, in order
    legacy_at: list[int] = []  # and of the legacy rules
    for position, rule in enumerate(rules):
        if isinstance(rule, LegacyRule):
            coded.append(rule.relabelled(len(legacy_at)))
            legacy_at.append(position)
        elif isinstance(rule, FlexibleRule):
            coded.append(rule.relabelled(len(flexible_at)) if rule.label >= 0 else rule)
            flexible_at.append(position)
    return coded, flexible_at, legacy_at


def _label_before_default(
    way: str, rule: int | None, rules: list[Rule], face: int, obj: int
) -> int | None:
    """The label the cascade gave, before the default label; None where a class map gave it."""
    if rule is not None:
        given = rules[rule]
        if isinstance(given, LegacyRule):
            return given.id
        if isinstance(given, FlexibleRule):
            return given.label
    return {"face_direct": face, "object_direct": obj, "unclassified": -1}.get(way)
