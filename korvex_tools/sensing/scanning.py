"""Casting a sensor's frame of rays on a korvex.Lidar."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

from .._errors import ToolsError
from ..geometry.poses import Pose
from ..geometry.trajectories import Trajectory
from .results import hit_mask, mark_misses
from .sensors import Sensor

# Which coordinates scan rows are given in: the world's, or the sensor's own.
Coordinates = Literal["world", "sensor"]


def scan(
    lidar: Any,
    sensor: Sensor,
    platform_pose: Pose | np.ndarray | None = None,
    frame: Coordinates = "world",
) -> np.ndarray:
    """(R, 5) float32 rows [x, y, z, object_id, label], one per ray of the sensor's frame.

    A miss, and a hit farther than the sensor's ``max_range``, is a row of five
    quiet NaNs (bit pattern 0x7FC00000). ``frame`` chooses world or sensor
    coordinates for x, y, z. Rays are in the sensor's ray order.
    """
    if frame not in ("world", "sensor"):
        raise ToolsError(f"frame must be 'world' or 'sensor', not {frame!r}")
    origins, dirs = sensor.rays(platform_pose)
    rows = np.require(lidar.scan_with_info(origins, dirs), np.float32, ["C", "W"])
    hits = hit_mask(rows)
    distance = np.linalg.norm(rows[:, :3] - origins, axis=1)
    # Directions are unit vectors, so the distance is the hit's ray parameter.
    mark_misses(rows, hits & (distance > sensor.max_range))
    if frame == "sensor":
        kept = hit_mask(rows)
        to_sensor = sensor.world_pose(platform_pose).inverse()
        rows[kept, :3] = to_sensor.apply_to_points(rows[kept, :3])
    return rows


@dataclass(frozen=True)
class ScanFrame:
    """One frame of a run: its index, start time (s), the sensor's world pose and its rows."""

    index: int
    time: float
    sensor_pose: Pose
    rows: np.ndarray


def scan_frames(
    lidar: Any,
    sensor: Sensor,
    trajectory: Trajectory,
    count: int,
    frame: Coordinates = "world",
) -> Iterator[ScanFrame]:
    """Scan ``count`` frames, frame k with the platform at ``trajectory.pose_at(k *
    frame_time)``."""
    if count < 0:
        raise ToolsError("the number of frames must not be negative")
    for index in range(count):
        time = index * sensor.frame_time
        platform = trajectory.pose_at(time)
        rows = scan(lidar, sensor, platform, frame)
        yield ScanFrame(index, time, sensor.world_pose(platform), rows)
