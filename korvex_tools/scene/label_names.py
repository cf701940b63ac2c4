"""The names of labels, as a run shows them (summary, legends, labels.json) and as a sensor file's
reflectivity table may use them."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from .rules import Rule, rule_label_names

if TYPE_CHECKING:
    import korvex

UNCLASSIFIED = -1


def label_names(
    lidar: korvex.Lidar | None = None,
    fallback: Mapping[int, str] | None = None,
    rules: Sequence[Rule | Mapping[str, Any]] | None = None,
) -> dict[int, str]:
    """Label -> name: the names that ``rules`` give (``label_name``), then ``lidar.get_class_map()``
    where it has a non-empty name, then ``fallback``.

    -1 is always named "unclassified" unless a table names it otherwise.
    """
    names: dict[int, str] = {UNCLASSIFIED: "unclassified"}
    names.update(fallback or {})
    if lidar is not None:
        names.update({int(k): v for k, v in lidar.get_class_map().items() if v})
    names.update(rule_label_names(rules or []))
    return names
