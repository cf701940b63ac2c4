"""The summary of ``Lidar.get_and_reset_stats()``: hits, how labels were found, labels."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from .. import _lidar_names as lidar
from .labels import name_of

# The lines on how labels were found: a title, the counter of all such hits, the counters of
# the ways.
_SOURCES = (
    (
        "triangle class",
        lidar.FACE_SOURCE,
        (("rule", lidar.FACE_VIA_RULE), ("map", lidar.FACE_VIA_MAP), ("direct", lidar.FACE_DIRECT)),
    ),
    (
        "object class",
        lidar.OBJECT_SOURCE,
        (
            ("rule", lidar.OBJECT_VIA_RULE),
            ("map", lidar.OBJECT_VIA_MAP),
            ("direct", lidar.OBJECT_DIRECT),
        ),
    ),
)
_COUNTS = (
    ("name rules", lidar.REGEX_MATCH),
    ("legacy rules", lidar.LEGACY_MATCH),
    ("unclassified", lidar.UNCLASSIFIED),
)


def add_stats(total: dict[str, Any], stats: Mapping[str, Any]) -> dict[str, Any]:
    """``total`` with one ``get_and_reset_stats()`` result added in (counters and bins)."""
    for key in lidar.STATS_COUNTERS:
        total[key] = total.get(key, 0) + int(stats.get(key, 0))
    histogram = total.setdefault(lidar.HISTOGRAM, {})
    for label_bin, count in stats.get(lidar.HISTOGRAM, {}).items():
        histogram[int(label_bin)] = histogram.get(int(label_bin), 0) + int(count)
    return total


def bin_name(label_bin: int, names: Mapping[int, str]) -> str:
    """Name of a histogram bin: bin 0 holds label 0 and every negative label, the top bin (255)
    its label and all above."""
    top = lidar.TOP_BIN
    if label_bin == 0:
        return f"{name_of(0, names)} or {name_of(-1, names)}" if 0 in names else name_of(-1, names)
    if label_bin == top:
        return f"{name_of(top, names)} and above" if top in names else f"{top} and above"
    return name_of(label_bin, names)


def summary(
    stats: Mapping[str, Any],
    names: Mapping[int, str],
    rays: int | None = None,
    kept: int | None = None,
    kept_labels: Mapping[int, int] | None = None,
    written: bool = False,
    hits_are_points: bool = True,
) -> str:
    """Lines of text; ``rays`` cast and ``kept`` points within range are added when
    given.

    ``kept_labels`` (label -> points within range) makes the histogram count those points,
    which are what a run writes (``written``), and the hits beyond the range are counted apart;
    without it the histogram counts every hit the Lidar saw, as its statistics do. When a hit is
    not always a point (``hits_are_points`` false: a beam's sub-rays merge into its returns, or
    returns are lost), the hits that are no points are not all beyond the range, and the line
    says so.
    """

    def count(key: str) -> int:
        return int(stats.get(key, 0))

    hits = count(lidar.TOTAL_HITS)
    if kept_labels is not None:
        kept = sum(int(points) for points in kept_labels.values())
    lines = [_hits_line(hits, rays, kept, kept_labels is not None, written, hits_are_points)]
    lines.append("labels found by (every hit):" if kept_labels is not None else "labels found by:")
    for title, source, ways in _SOURCES:
        parts = ", ".join(f"{way} {count(key)}" for way, key in ways)
        lines.append(f"  {title:<15}{count(source):>10}  ({parts})")
    for title, key in _COUNTS:
        lines.append(f"  {title:<15}{count(key):>10}")
    lines.append(f"  default label applied to {count(lidar.DEFAULT_APPLIED)} hits")
    if kept_labels is not None:
        lines.extend(_kept_histogram(kept_labels, names, written))
        return "\n".join(lines)
    histogram = stats.get(lidar.HISTOGRAM, {})
    lines.append("label histogram:" if histogram else "label histogram: empty")
    for label_bin in sorted(histogram):
        in_bin = int(histogram[label_bin])
        share = f"{100.0 * in_bin / hits:6.1f}%" if hits else ""
        lines.append(f"  {label_bin:>4}  {bin_name(int(label_bin), names):<28}{in_bin:>10} {share}")
    return "\n".join(lines)


def add_kept(total: dict[int, int], labels: Any) -> dict[int, int]:
    """``total`` (label -> count) with the labels of one frame's points added in."""
    found, counts = np.unique(np.asarray(labels, dtype=np.int64), return_counts=True)
    for label, points in zip(found.tolist(), counts.tolist(), strict=True):
        total[label] = total.get(label, 0) + points
    return total


def _kept_histogram(kept: Mapping[int, int], names: Mapping[int, str], written: bool) -> list[str]:
    total = sum(int(points) for points in kept.values())
    what = "written" if written else "within range"
    lines = [
        f"label histogram of the {total} points {what}:" if total else "label histogram: empty"
    ]
    for label in sorted(kept):
        points = int(kept[label])
        name = name_of(int(label), names)
        lines.append(f"  {int(label):>4}  {name:<28}{points:>10} {100.0 * points / total:6.1f}%")
    return lines


def _hits_line(
    hits: int,
    rays: int | None,
    kept: int | None,
    apart: bool = False,
    written: bool = False,
    hits_are_points: bool = True,
) -> str:
    line = f"hits: {hits}"
    if rays:
        line += f" of {rays} rays ({100.0 * hits / rays:.1f}%)"
    if kept is not None:
        what = "points within range" if not hits_are_points else "within range"
        line += f"; {kept} {what}"
        if apart:
            and_written = " and written" if written else ""
            not_written = " and not written" if written else ""
            if hits_are_points:
                line += f"{and_written}, {hits - kept} beyond the range{not_written}"
            else:
                line += (
                    f"{and_written}; the other {hits - kept} hits are beyond the range, merged "
                    "into a beam's returns or lost"
                )
    return line
