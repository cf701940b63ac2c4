"""Is a sensor position inside geometry? A check made once before a run.

Two signs, either enough:

* most rays of a sphere around the position hit within half a metre: the
  sensor sits in a wall, a floor, a car body;
* the position is inside a closed object: along most rays that leave it
  level or upwards (never downwards, where an open ground plane would count),
  the object is crossed an odd number of times. A scene loaded the wrong way
  up puts the start inside a building in just this way.

And is it at ground level? One ray straight down, cast from a little above
the position, finds the surface under it; within ``GROUND_LEVEL`` of it, the
sensor lies on the ground (a platform's position given for the sensor's, with
a preset mounted at its origin).

The checks cast a few hundred rays on the Lidar, which its counters see: read
``get_and_reset_stats()`` after them when a run's statistics should not hold them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import korvex

NEAR = 0.5  # metres
NEAR_SHARE = 0.5  # of the rays of the sphere
INSIDE_SHARE = 0.75  # of the level-or-upward rays
_MAX_CROSSINGS = 64
_STEP = 1e-3  # metres beyond a hit where the next part of a ray starts
GROUND_LEVEL = 0.05  # metres between the sensor and the surface straight below


def start_problem(
    lidar: korvex.Lidar, position: npt.ArrayLike, names: list[str] | None = None
) -> str | None:
    """Why the sensor at ``position`` (x, y, z) looks to be inside geometry, or None when it does
    not.

    ``names`` (the object names in id order) names the enclosing object in the reason.
    """
    origin = np.asarray(position, dtype=np.float64).reshape(3)
    directions = _sphere(256)
    rows = lidar.scan_with_info(
        np.broadcast_to(origin.astype(np.float32), directions.shape).copy(), directions
    )
    distance = np.linalg.norm(rows[:, :3] - origin, axis=1)
    near = np.nan_to_num(distance, nan=np.inf) < NEAR
    where = f"({origin[0]:g}, {origin[1]:g}, {origin[2]:g})"
    if near.mean() >= NEAR_SHARE:
        return f"{100 * near.mean():.0f}% of the rays from {where} hit within {NEAR:g} m"
    inside = _enclosing_object(lidar, origin, directions[directions[:, 2] >= -1e-6])
    if inside is not None:
        name = (
            names[inside] if names is not None and 0 <= inside < len(names) else f"object {inside}"
        )
        return f"{where} is inside {name!r} (a closed object around it on every side)"
    return None


def ground_level_problem(
    lidar: korvex.Lidar, position: npt.ArrayLike, names: list[str] | None = None
) -> str | None:
    """Why the sensor at ``position`` (x, y, z) looks to lie on the ground: the surface straight
    below it is within ``GROUND_LEVEL`` of it, above or below; None when it is not.

    ``names`` (the object names in id order) names the surface's object in the reason.
    """
    origin = np.asarray(position, dtype=np.float64).reshape(3)
    # From above the position, so that a surface through it (or just over it) is found too.
    lifted = (origin + [0.0, 0.0, GROUND_LEVEL]).astype(np.float32).reshape(1, 3)
    row = lidar.scan_with_info(lifted, np.array([[0.0, 0.0, -1.0]], np.float32))[0]
    if np.isnan(row[0]) or abs(float(row[2]) - origin[2]) > GROUND_LEVEL:
        return None
    object_id = int(row[3])
    name = names[object_id] if names is not None and 0 <= object_id < len(names) else None
    surface = (
        f"the surface of {name!r}" if name is not None else f"the surface of object {object_id}"
    )
    return (
        f"{surface} straight below ({origin[0]:g}, {origin[1]:g}, {origin[2]:g}) is "
        f"{100 * abs(origin[2] - float(row[2])):.0f} cm from it"
    )


def _enclosing_object(
    lidar: korvex.Lidar, origin: np.ndarray, directions: np.ndarray
) -> int | None:
    """The object that most level-or-upward rays cross an odd number of times, or None."""
    starts = np.broadcast_to(origin, directions.shape).copy()
    active = np.arange(len(directions))
    odd: dict[tuple[int, int], bool] = {}  # (ray, object) -> crossed an odd number of times
    for _ in range(_MAX_CROSSINGS):
        if not len(active):
            break
        rows = lidar.scan_with_info(starts[active].astype(np.float32), directions[active])
        hit = ~np.isnan(rows[:, 0])
        for ray, object_id in zip(active[hit], rows[hit, 3].astype(np.int64)):
            odd[(int(ray), int(object_id))] = not odd.get((int(ray), int(object_id)), False)
        active = active[hit]
        starts[active] = rows[hit, :3].astype(np.float64) + _STEP * directions[active]
    counts: dict[int, int] = {}
    for (_, object_id), is_odd in odd.items():
        counts[object_id] = counts.get(object_id, 0) + int(is_odd)
    if not counts:
        return None
    object_id, count = max(counts.items(), key=lambda item: item[1])
    return object_id if count >= INSIDE_SHARE * len(directions) else None


def _sphere(count: int) -> np.ndarray:
    """(count, 3) float32 unit vectors spread evenly over the sphere (a Fibonacci lattice)."""
    index = np.arange(count) + 0.5
    z = 1.0 - 2.0 * index / count
    angle = np.pi * (1.0 + 5.0**0.5) * index
    radius = np.sqrt(1.0 - z * z)
    return np.ascontiguousarray(
        np.stack([radius * np.cos(angle), radius * np.sin(angle), z], axis=1), dtype=np.float32
    )
