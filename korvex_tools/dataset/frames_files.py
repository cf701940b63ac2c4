"""Frames of a dataset job: the platform's poses from trajectories, single poses and frames files.

``frames_of`` turns trajectories (with a frame count), poses and lists of
poses into ``FrameTask`` objects indexed 0, 1, ...; ``load_frames`` reads the
same from a JSON or YAML frames file.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any, cast

import numpy as np

from .._errors import ToolsError, naming_file
from .._files import read_structured_file
from ..geometry.poses import Pose
from ..geometry.trajectories import Circle, Static, StraightLine, Trajectory
from ..sensing.sensor_files import pose_from_mapping
from ..sensing.sensors import Sensor
from .workers import FrameTask

# A source of frames: a trajectory with its frame count, a single pose, or a list of poses.
FrameSource = tuple[Trajectory, int] | Pose | Sequence[Pose]


def frames_of(sources: Sequence[FrameSource], sensor: Sensor) -> list[FrameTask]:
    """The frames of ``sources`` in order, indexed 0, 1, ...; each source is one sequence.

    A trajectory's frame k is at time ``k * sensor.frame_time``, as in
    ``scan_frames``; so is pose k of a list; a single pose is one frame at time 0.
    """
    frames: list[FrameTask] = []
    for sequence, source in enumerate(sources):
        if isinstance(source, Pose):
            poses = [source]
        elif isinstance(source, tuple) and len(source) == 2 and hasattr(source[0], "pose_at"):
            trajectory, count = cast(tuple[Trajectory, int], source)
            if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 0:
                raise ToolsError(
                    "the number of frames of a trajectory must be a whole number, not negative"
                )
            poses = [trajectory.pose_at(k * sensor.frame_time) for k in range(int(count))]
        else:
            poses = list(source)
            if not all(isinstance(pose, Pose) for pose in poses):
                raise ToolsError("a frame source is (trajectory, count), a Pose or a list of Poses")
        for k, pose in enumerate(poses):
            frames.append(FrameTask(len(frames), sequence, k * sensor.frame_time, pose))
    return frames


def load_frames(
    path: str | os.PathLike[str], sensor: Sensor, default_start: Sequence[float] = (0.0, 0.0, 0.0)
) -> list[FrameTask]:
    """The frames of a frames file (JSON or YAML): a list of trajectories and poses.

    Each element is one sequence::

        - {trajectory: line, start: [x, y, z], heading: 0, speed: 10, frames: 20}
        - {trajectory: circle, center: [x, y, z], radius: 20, speed: 5, start_deg: 0, frames: 10}
        - {trajectory: static, position: [x, y, z], yaw: 30, frames: 3}
        - {position: [x, y, z], yaw: 90}                 # one frame; or quaternion: [w, x, y, z]
        - {matrix: [[...], [...], [...], [0, 0, 0, 1]]}  # one frame
        - {poses: [{position: [...], yaw: 0}, ...]}      # frames one after another

    A line without ``start`` starts at ``default_start``. A malformed file
    raises ToolsError naming the element.
    """
    with naming_file(path):
        content = read_structured_file(path)
        if not isinstance(content, list):
            raise ToolsError("a frames file must hold a list of trajectories and poses")
        sources: list[FrameSource] = []
        for position, element in enumerate(content):
            try:
                sources.append(_frame_source(element, default_start))
            except ToolsError as exc:
                raise ToolsError(f"element {position}: {exc}") from None
    return frames_of(sources, sensor)


_TRAJECTORY_KEYS = {
    "line": {"trajectory", "frames", "start", "heading", "speed"},
    "circle": {"trajectory", "frames", "center", "radius", "speed", "start_deg"},
    "static": {"trajectory", "frames", "position", "yaw", "quaternion", "matrix"},
}


def _frame_source(element: Any, default_start: Sequence[float]) -> FrameSource:
    if not isinstance(element, Mapping):
        raise ToolsError("each element must be a mapping (a trajectory or a pose)")
    element = dict(element)
    if "poses" in element:
        _refuse_unknown(element, {"poses"})
        if not isinstance(element["poses"], list):
            raise ToolsError("`poses` must be a list of poses")
        return [pose_of(item) for item in element["poses"]]
    if "trajectory" not in element:
        return pose_of(element)
    kind = element["trajectory"]
    if not isinstance(kind, str) or kind not in _TRAJECTORY_KEYS:
        raise ToolsError(f"unknown trajectory {kind!r} (known: line, circle, static)")
    _refuse_unknown(element, _TRAJECTORY_KEYS[kind])
    count = element.get("frames")
    if isinstance(count, bool) or not isinstance(count, int) or count < 0:
        raise ToolsError("a trajectory needs `frames`, a whole number, not negative")
    try:
        trajectory: Trajectory
        if kind == "line":
            trajectory = StraightLine(
                start=tuple(element.get("start", default_start)),
                heading_deg=float(element.get("heading", 0.0)),
                speed=float(element.get("speed", 10.0)),
            )
        elif kind == "circle":
            if "center" not in element or "radius" not in element:
                raise ToolsError("a circle needs `center` and `radius`")
            trajectory = Circle(
                center=tuple(element["center"]),
                radius=float(element["radius"]),
                speed=float(element.get("speed", 10.0)),
                start_deg=float(element.get("start_deg", 0.0)),
            )
        else:
            trajectory = Static(
                pose_of({k: v for k, v in element.items() if k not in ("trajectory", "frames")})
            )
        trajectory.pose_at(0.0)  # a bad start, centre or radius is refused here, not in a worker
    except (TypeError, ValueError):
        raise ToolsError("a trajectory's settings are numbers (and lists of 3 numbers)") from None
    return (trajectory, count)


def pose_of(content: Any) -> Pose:
    """A pose from ``{position, yaw}`` (degrees from +x), ``{position, quaternion}`` or
    ``{matrix}``."""
    if isinstance(content, Mapping) and "yaw" in content:
        _refuse_a_second_rotation(content)
        _refuse_unknown(content, {"position", "yaw"})
        try:
            return Pose.from_position_yaw(
                tuple(content.get("position", (0.0, 0.0, 0.0))), float(content["yaw"])
            )
        except (TypeError, ValueError):
            raise ToolsError("a pose holds numbers only") from None
    return pose_from_mapping(content)


def _refuse_a_second_rotation(content: Mapping[str, Any]) -> None:
    """Refuse a pose turned by `yaw` and by a `quaternion` or `matrix` as well: one of them."""
    if "matrix" in content:
        given = " and ".join(f"`{key}`" for key in ("position", "yaw") if key in content)
        raise ToolsError(
            f"a pose takes either `matrix` or `position` and `yaw`, not `matrix` with {given}"
        )
    if "quaternion" in content:
        raise ToolsError("a pose turns by `yaw` or by `quaternion`, not by both: give one of them")


def _refuse_unknown(element: Mapping[str, Any], allowed: set[str]) -> None:
    unknown = sorted(str(k) for k in element if k not in allowed)
    if unknown:
        raise ToolsError(f"unknown setting(s): {', '.join(unknown)}")
