"""PCD v0.7 files through pypcd4: the scan's fields, uint32 labels, the sensor as VIEWPOINT."""

from __future__ import annotations

import os
from collections.abc import Mapping

import numpy as np

from .._files import atomic_file
from ..geometry.poses import Pose, as_pose
from .hits import frame_hits, point_columns


def write_pcd(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    binary: bool = True,
    fields: Mapping[str, np.ndarray] | None = None,
    *,
    sensor_pose: Pose | np.ndarray | None = None,
) -> int:
    """PCD v0.7, binary or ascii data, one record per hit.

    Fields: x y z (float32), then the per-point fields present (intensity,
    ring, time, azimuth, range, return_number, num_returns), object and label
    (uint32, as PCL's labelled points hold labels) and instance (int32) when
    present. VIEWPOINT is ``sensor_pose``, the sensor's pose in the frame of
    the points (identity when None). Returns the number of points written.
    """
    from pypcd4.pypcd4 import Encoding, PointCloud

    hits = frame_hits(rows, fields)
    columns = point_columns(hits, str(path), unsigned_labels=True)
    cloud = PointCloud.from_points(
        [values for _, values in columns],
        [name for name, _ in columns],
        [values.dtype for _, values in columns],
    )
    cloud.metadata.viewpoint = viewpoint(sensor_pose)
    with atomic_file(path) as stream:
        cloud.save(stream, encoding=Encoding.BINARY if binary else Encoding.ASCII)
    return len(hits)


def viewpoint(
    sensor_pose: Pose | np.ndarray | None,
) -> tuple[float, float, float, float, float, float, float]:
    """A pose as PCD's VIEWPOINT: translation tx ty tz, then the quaternion qw qx qy qz."""
    pose = as_pose(sensor_pose)
    (tx, ty, tz), (qw, qx, qy, qz) = pose.position.tolist(), pose.quaternion.tolist()
    return (tx, ty, tz, qw, qx, qy, qz)
