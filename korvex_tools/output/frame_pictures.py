"""The pictures of one frame beside its point clouds: ``frame_NNNNNN_bev.png`` (bird's-eye view)
and ``frame_NNNNNN_range.png`` (range image), as korvex-scan and a dataset job's workers draw
them."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import Protocol

import numpy as np

from ..geometry.poses import Pose
from ..sensing.frame_cast import Coordinates
from ..sensing.sensors import Sensor
from .frame_output import frame_stem
from .pictures import bird_eye_view, range_image


class PicturedFrame(Protocol):
    """A frame as pictures take it: a ScanFrame, or anything with these."""

    @property
    def index(self) -> int: ...
    @property
    def rows(self) -> np.ndarray: ...
    @property
    def sensor_pose(self) -> Pose: ...


def pictures_due(index: int, every: int) -> bool:
    """Whether frame ``index`` gets pictures when every ``every``-th does (0: none)."""
    return every > 0 and index % every == 0


def write_frame_pictures(
    out: Path,
    frame: PicturedFrame,
    sensor: Sensor,
    names: Mapping[int, str],
    coordinates: Coordinates,
) -> None:
    """Both pictures of ``frame`` into the folder ``out``; ``coordinates`` is the frame its rows
    are given in."""
    stem = out / frame_stem(frame.index)
    pose = frame.sensor_pose
    position = pose.position if coordinates == "world" else np.zeros(3)
    # The sensor's x axis seen from above; in the sensor frame it is the picture's x axis.
    heading = np.degrees(np.arctan2(pose.rotation[1, 0], pose.rotation[0, 0]))
    bird_eye_view(
        stem.with_name(f"{stem.name}_bev.png"),
        frame.rows,
        names,
        position,
        heading_deg=float(heading) if coordinates == "world" else 0.0,
    )
    # With every return of a beam kept, the first block of rows holds each beam's first return.
    first = frame.rows[: sensor.rays_per_frame]
    range_image(stem.with_name(f"{stem.name}_range.png"), first, sensor, names, position)
