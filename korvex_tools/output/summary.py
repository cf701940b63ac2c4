"""The summary of ``Lidar.get_and_reset_stats()``: hits, how labels were found, the label histogram."""

from __future__ import annotations

from typing import Any, Mapping

from .labels import name_of

COUNTERS = (
    "total_hits", "face_src", "face_via_rule", "face_via_map", "face_direct",
    "object_src", "object_via_rule", "object_via_map", "object_direct",
    "regex_match", "legacy_match", "unclassified", "default_applied",
)


def add_stats(total: dict[str, Any], stats: Mapping[str, Any]) -> dict[str, Any]:
    """``total`` with one ``get_and_reset_stats()`` result added in (counters and histogram bins)."""
    for key in COUNTERS:
        total[key] = total.get(key, 0) + int(stats.get(key, 0))
    histogram = total.setdefault("label_hist", {})
    for label_bin, count in stats.get("label_hist", {}).items():
        histogram[int(label_bin)] = histogram.get(int(label_bin), 0) + int(count)
    return total


def bin_name(label_bin: int, names: Mapping[int, str]) -> str:
    """Name of a histogram bin: bin 0 holds label 0 and every negative label, bin 255 all above."""
    if label_bin == 0:
        return f"{name_of(0, names)} or {name_of(-1, names)}" if 0 in names else name_of(-1, names)
    if label_bin == 255:
        return f"{name_of(255, names)} and above" if 255 in names else "255 and above"
    return name_of(label_bin, names)


def summary(stats: Mapping[str, Any], names: Mapping[int, str], rays: int | None = None, kept: int | None = None) -> str:
    """Several lines of text; ``rays`` cast and ``kept`` points within range are added when given."""
    hits = int(stats.get("total_hits", 0))
    lines = [_hits_line(hits, rays, kept), "labels found by:"]
    for title, source, ways in (("triangle class", "face", "face"), ("object class", "object", "object")):
        parts = ", ".join(f"{way} {int(stats.get(f'{ways}_{key}', 0))}" for way, key in (("rule", "via_rule"), ("map", "via_map"), ("direct", "direct")))
        lines.append(f"  {title:<15}{int(stats.get(f'{source}_src', 0)):>10}  ({parts})")
    lines.append(f"  {'name rules':<15}{int(stats.get('regex_match', 0)):>10}")
    lines.append(f"  {'legacy rules':<15}{int(stats.get('legacy_match', 0)):>10}")
    lines.append(f"  {'unclassified':<15}{int(stats.get('unclassified', 0)):>10}")
    lines.append(f"  default label applied to {int(stats.get('default_applied', 0))} hits")
    histogram = stats.get("label_hist", {})
    lines.append("label histogram:" if histogram else "label histogram: empty")
    for label_bin in sorted(histogram):
        count = int(histogram[label_bin])
        share = f"{100.0 * count / hits:6.1f}%" if hits else ""
        lines.append(f"  {label_bin:>4}  {bin_name(int(label_bin), names):<28}{count:>10} {share}")
    return "\n".join(lines)


def _hits_line(hits: int, rays: int | None, kept: int | None) -> str:
    line = f"hits: {hits}"
    if rays:
        line += f" of {rays} rays ({100.0 * hits / rays:.1f}%)"
    if kept is not None:
        line += f"; {kept} within range"
    return line
