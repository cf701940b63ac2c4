"""Platform trajectories: one pose per frame time.

A trajectory answers ``pose_at(t)`` for a time t in seconds from its start (the ``Trajectory``
protocol); ``poses(trajectory, count, frame_time)`` gives the poses of frames 0, 1, ... count-1.
The platform of the trajectories here looks along its direction of travel.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Protocol

import numpy as np

from .._errors import ToolsError
from .poses import Pose, yaw_matrix


class Trajectory(Protocol):
    """What a platform's path offers, and what a path of one's own implements: any object with
    this method is a trajectory to ``scan_frames``, ``scan_frame`` and motion distortion.

    ``pose_at(t)`` is the platform's Pose (platform frame to world) at ``t`` seconds from the
    start. With motion distortion on it is asked for ``motion.knots`` + 1 times over each frame's
    sweep, and the poses between them are interpolated.
    """

    def pose_at(self, t: float) -> Pose: ...


def poses(trajectory: Trajectory, count: int, frame_time: float) -> list[Pose]:
    """The poses of ``count`` frames, frame k at time ``k * frame_time``."""
    if count < 0:
        raise ToolsError("the number of frames must not be negative")
    return [trajectory.pose_at(k * frame_time) for k in range(count)]


def _vector3(value: Sequence[float], what: str) -> np.ndarray:
    v = np.asarray(value, dtype=np.float64).reshape(-1)
    if v.shape != (3,) or not np.all(np.isfinite(v)):
        raise ToolsError(f"{what} needs 3 finite numbers")
    return v


@dataclass(frozen=True)
class Static:
    """A platform that stays at one pose."""

    pose: Pose = field(default_factory=Pose.identity)

    def pose_at(self, t: float) -> Pose:
        return self.pose


@dataclass(frozen=True)
class StraightLine:
    """Constant speed along a horizontal heading, from ``start`` (x, y, z).

    ``heading_deg`` is measured from world +x towards +y; ``speed`` in m/s.
    """

    start: Sequence[float]
    heading_deg: float = 0.0
    speed: float = 10.0

    def pose_at(self, t: float) -> Pose:
        start = _vector3(self.start, "the start of a straight line")
        rotation = yaw_matrix(self.heading_deg)
        return Pose(rotation, start + rotation[:, 0] * self.speed * t)


@dataclass(frozen=True)
class Circle:
    """Constant speed on a horizontal circle around ``center`` (x, y, z), counter-clockwise.

    At t = 0 the platform is at angle ``start_deg`` on the circle, looking along the tangent.
    """

    center: Sequence[float]
    radius: float
    speed: float = 10.0
    start_deg: float = 0.0

    def pose_at(self, t: float) -> Pose:
        if not self.radius > 0:
            raise ToolsError("the radius of a circle must be positive")
        center = _vector3(self.center, "the centre of a circle")
        angle = np.radians(self.start_deg) + self.speed * t / self.radius
        offset = self.radius * np.array([np.cos(angle), np.sin(angle), 0.0])
        return Pose(yaw_matrix(np.degrees(angle) + 90.0), center + offset)
