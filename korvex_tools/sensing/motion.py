"""Motion distortion: every ray leaves from the platform's pose at its own firing time.

Over one sweep the trajectory is sampled at ``knots`` + 1 evenly spaced times; between them the
rotation is interpolated with scipy's Slerp and the position linearly. A ray firing at t seconds
after the frame start then starts at that pose's sensor position and points along its rotation.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .._errors import ToolsError
from ._checks import whole

if TYPE_CHECKING:
    from ..geometry.poses import Pose
    from ..geometry.trajectories import Trajectory

FRAMES = ("sensor", "world")
# Each knot is a pose asked of the trajectory, in Python. At 16 knots over a 0.1 s sweep a car
# at 20 m/s on a 20 m circle strays 0.1 mm from its path between them; at 1,024 the knots of
# such a sweep are 0.1 ms apart, about the time from one column to the next, and more would add
# nothing a frame can show.
MAX_KNOTS = 1024


@dataclass(frozen=True)
class MotionModel:
    knots: int = 16

    def __post_init__(self) -> None:
        knots = whole(self.knots, "motion.knots", 1, MAX_KNOTS, "more add nothing a sweep can show")
        object.__setattr__(self, "knots", knots)

    def sensor_poses(
        self, trajectory: Trajectory, mount: Pose, start: float, duration: float, times: np.ndarray
    ) -> tuple[np.ndarray, np.ndarray]:
        """(K, 3, 3) rotations and (K, 3) positions of the sensor in the world at the K ``times``
        (seconds after ``start``, within ``duration``)."""
        from scipy.spatial.transform import Rotation, Slerp

        if duration <= 0.0:
            # Every ray fires at once: one pose, however many knots.
            pose = trajectory.pose_at(start) @ mount
            count = len(times)
            return np.broadcast_to(pose.rotation, (count, 3, 3)), np.broadcast_to(
                pose.position, (count, 3)
            )
        knot_times = np.linspace(0.0, duration, self.knots + 1)
        poses = [trajectory.pose_at(start + float(t)) @ mount for t in knot_times]
        rotations = np.stack([p.rotation for p in poses])
        positions = np.stack([p.position for p in poses])
        clipped = np.clip(times, 0.0, duration)
        slerp = Slerp(knot_times, Rotation.from_matrix(rotations))
        rotation = slerp(clipped).as_matrix()
        position = np.stack(
            [np.interp(clipped, knot_times, positions[:, i]) for i in range(3)], axis=1
        )
        return rotation, position


def rays_in_motion(
    sensor_dirs: np.ndarray, rotations: np.ndarray, positions: np.ndarray, time_index: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """World origins and unit dirs (each (R, 3) float32) of rays with sensor-frame ``sensor_dirs``,
    ray i firing from pose ``time_index[i]`` of (K, 3, 3) ``rotations`` and (K, 3) ``positions``."""
    rotation = rotations.astype(np.float32)[time_index]
    dirs = np.einsum("rij,rj->ri", rotation, sensor_dirs)
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    origins = positions.astype(np.float32)[time_index]
    return np.ascontiguousarray(origins, dtype=np.float32), np.ascontiguousarray(
        dirs, dtype=np.float32
    )


def check_frame(frame: str) -> str:
    if frame not in FRAMES:
        raise ToolsError(f"frame must be 'world' or 'sensor', not {frame!r}")
    return frame
