"""Casting a sensor's frame of rays on a korvex.Lidar.

A frame is cast from the sensor's own directions, kept on the sensor, turned into the world in
float32 by the native scan itself: with every realism setting off nothing is computed or copied
per frame but the rows. The realism settings (``sensor.realism``) add intensity, noise and losses,
beam divergence with multiple returns, motion distortion along a trajectory, and the per-point
fields of ``ScanFrame.fields``.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from .._errors import ToolsError
from ..geometry.poses import Pose
from ..geometry.trajectories import Trajectory
from .frame_cast import Coordinates as Coordinates  # the writers and jobs take it from here
from .frame_cast import FrameContext, cast_frame, frame_context
from .reflectivity_names import LabelledScene
from .sensors import Sensor

if TYPE_CHECKING:
    import korvex


def _check_frame(frame: str) -> None:
    if frame not in ("world", "sensor"):
        raise ToolsError(f"frame must be 'world' or 'sensor', not {frame!r}")


def scan(
    lidar: korvex.Lidar,
    sensor: Sensor,
    platform_pose: Pose | np.ndarray | None = None,
    frame: Coordinates = "world",
    *,
    index: int = 0,
) -> np.ndarray:
    """(R, 5) float32 rows [x, y, z, object_id, label], one per ray of the sensor's frame.

    A miss, and a hit farther than the sensor's ``max_range``, is a row of five
    quiet NaNs (bit pattern 0x7FC00000). ``frame`` chooses world or sensor
    coordinates for x, y, z. Rays are in the sensor's ray order. With the
    realism settings on, the rows are those of ``scan_frame`` (with every
    return of a beam: ``beam.max_returns`` blocks of R rows), and ``index``
    chooses the frame's noise.
    """
    _check_frame(frame)
    # The frame's rows alone: no ScanFrame, no Pose built or checked.
    context = scan_context(lidar, sensor)
    return cast_frame(lidar, sensor, context, platform_pose, frame, index).rows


@dataclass(frozen=True)
class ScanFrame:
    """One frame of a run: its index, start time (s), the sensor's world pose and its rows.

    ``fields`` holds the per-point fields the sensor's realism settings produce (1-D arrays
    aligned with the rows; empty when there are none). With motion distortion on,
    ``undistorted`` holds the same hits as (N, 3) float32 points in the sensor frame at the end of
    the sweep: the ground truth for de-skewing (NaN on miss rows); else None. ``pulses`` is the
    number of pulses the frame fired: its rows are ``len(rows) // pulses`` blocks, block j
    holding every pulse's return j + 1 (None: not known, as for rows read back without misses).
    """

    index: int
    time: float
    sensor_pose: Pose
    rows: np.ndarray
    fields: dict[str, np.ndarray] = field(default_factory=dict)
    undistorted: np.ndarray | None = None
    pulses: int | None = None


def scan_context(
    lidar: korvex.Lidar, sensor: Sensor, scene: LabelledScene | None = None
) -> FrameContext:
    """What the frames of ``sensor`` need from the Lidar and the scene, worked out once: give it to
    ``scan_frame`` when casting many frames. ``scene`` is needed for the ``instance`` field."""
    return frame_context(lidar, sensor.realism, scene)


def scan_frame(
    lidar: korvex.Lidar,
    sensor: Sensor,
    platform_pose: Pose | np.ndarray | None = None,
    frame: Coordinates = "world",
    *,
    trajectory: Trajectory | None = None,
    time: float = 0.0,
    index: int = 0,
    scene: LabelledScene | None = None,
    context: FrameContext | None = None,
) -> ScanFrame:
    """Frame ``index`` of ``sensor``, starting at ``time`` seconds, as a ScanFrame with its fields.

    The platform is at ``platform_pose``, or on ``trajectory`` at ``time`` (with motion
    distortion on, each ray fires from the trajectory's pose at its own firing time). Noise is
    drawn from the sensor's seed and ``index``, so a frame is the same every time it is cast.
    """
    _check_frame(frame)
    if trajectory is not None:
        if platform_pose is not None:
            raise ToolsError("give a platform pose or a trajectory, not both")
        platform_pose = trajectory.pose_at(time)
    if context is None:
        context = scan_context(lidar, sensor, scene)
    cast = cast_frame(lidar, sensor, context, platform_pose, frame, index, time, trajectory)
    beam = sensor.realism.beam
    pulses = len(cast.rows) // (beam.blocks if beam is not None else 1) or None
    return ScanFrame(
        index,
        time,
        sensor.world_pose(platform_pose),
        cast.rows,
        cast.fields,
        cast.undistorted,
        pulses,
    )


def scan_frames(
    lidar: korvex.Lidar,
    sensor: Sensor,
    trajectory: Trajectory,
    count: int,
    frame: Coordinates = "world",
    scene: LabelledScene | None = None,
    progress: Callable[[int, int], None] | None = None,
) -> FrameRun:
    """Scan ``count`` frames, frame k with the platform at ``trajectory.pose_at(k * frame_time)``.

    The frames come one by one as they are scanned; the result has a length,
    so ``tqdm(scan_frames(...))`` shows a bar with its total, and
    ``progress(done, count)`` is called after each frame when given.
    """
    if count < 0:
        raise ToolsError("the number of frames must not be negative")
    _check_frame(frame)
    context = scan_context(lidar, sensor, scene)

    def frames() -> Iterator[ScanFrame]:
        for index in range(count):
            yield scan_frame(
                lidar,
                sensor,
                frame=frame,
                trajectory=trajectory,
                time=index * sensor.frame_time,
                index=index,
                context=context,
            )

    return FrameRun(frames(), count, progress)


class FrameRun:
    """The frames of ``scan_frames``: an iterator with a length, so a progress bar can wrap it.

    ``progress(done, total)`` is called after each frame, when given.
    """

    def __init__(
        self, frames: Iterator[ScanFrame], count: int, progress: Callable[[int, int], None] | None
    ) -> None:
        self._frames, self._count, self._progress, self._done = frames, count, progress, 0

    def __len__(self) -> int:
        return self._count

    def __iter__(self) -> FrameRun:
        return self

    def __next__(self) -> ScanFrame:
        frame = next(self._frames)
        self._done += 1
        if self._progress is not None:
            self._progress(self._done, self._count)
        return frame
