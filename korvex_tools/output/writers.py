"""Point cloud files, one per frame: PLY, LAS 1.4, LAZ, PCD and NumPy .npz.

Every writer takes (R, 5) float32 scan rows [x, y, z, object_id, label]
(a miss is a row of NaN) and, optionally, the per-point fields of those rows
(``fields=``, a mapping of 1-D arrays aligned with the rows: intensity,
ring, time, azimuth, range, return_number, num_returns, instance); it drops
the misses, writes the hits with the fields given and returns how many
points it wrote. Object ids and labels pass through int64 and never wrap;
float32 rows hold object ids exactly only up to 2**24 (16,777,216). Files are
written under a temporary name in the same folder and renamed when complete; a
write that fails (a full disk) raises OutputError naming the file.

Whole runs have writers of their own: ``semantic_kitti`` (a sequence
folder), ``rosbag`` (a ROS 2 bag) and ``rerun_recording`` (a Rerun file).
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path

import numpy as np

from .._errors import ToolsError
from .._files import atomic_file
from ..geometry.poses import Pose, as_pose
from .hits import frame_hits
from .las import write_las
from .pcd import write_pcd
from .ply import write_ply

__all__ = [
    "FORMATS",
    "RUN_FORMATS",
    "write_las",
    "write_npz",
    "write_pcd",
    "write_ply",
    "write_points",
]

FORMATS = ("ply", "las", "laz", "pcd", "npz")
# The formats written for a whole run by the writers named above, not a file per frame.
RUN_FORMATS = ("semantic-kitti", "rosbag")


def write_npz(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    fields: Mapping[str, np.ndarray] | None = None,
    *,
    sensor_pose: Pose | np.ndarray | None = None,
) -> int:
    """Compressed .npz: xyz (N, 3) float32, object and label (N,) int64, each field given (N,).

    With ``sensor_pose`` (the sensor's pose in the frame of the points) the
    archive also holds ``sensor_pose``, its (4, 4) float64 matrix.
    """
    hits = frame_hits(rows, fields)
    arrays = {"xyz": hits.xyz, "object": hits.object, "label": hits.label, **hits.fields}
    if sensor_pose is not None:
        arrays["sensor_pose"] = as_pose(sensor_pose).matrix
    with atomic_file(path) as stream:
        # NumPy's stubs type the keyword arguments as its allow_pickle flag, not as arrays.
        np.savez_compressed(stream, **arrays)  # type: ignore[arg-type]
    return len(hits)


def write_points(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    fmt: str | None = None,
    *,
    fields: Mapping[str, np.ndarray] | None = None,
    sensor_pose: Pose | np.ndarray | None = None,
    time: float = 0.0,
    pcd_binary: bool = True,
    classification: Mapping[int, int] | None = None,
    pulses: int | None = None,
) -> int:
    """Write with the writer of ``fmt``, or of the file's suffix when ``fmt`` is None.

    ``sensor_pose`` is the sensor's pose in the frame of the points (PCD's
    VIEWPOINT, the .npz ``sensor_pose``, where LAS's scan angles start); ``time`` the frame's
    start in seconds (LAS GPS time); ``pcd_binary`` False writes PCD data as text;
    ``classification`` LAS's label -> ASPRS class table; ``pulses`` the number of pulses
    the rows hold, when a pulse has several rows (LAS's returns, see ``write_las``). Returns
    the number of points written.
    """
    fmt = (fmt or Path(path).suffix.lstrip(".")).lower()
    if fmt == "ply":
        return write_ply(path, rows, fields)
    if fmt in ("las", "laz"):
        return write_las(
            path,
            rows,
            fields,
            time=time,
            classification=classification,
            compress=fmt == "laz",
            sensor_pose=sensor_pose,
            pulses=pulses,
        )
    if fmt == "pcd":
        return write_pcd(path, rows, pcd_binary, fields, sensor_pose=sensor_pose)
    if fmt == "npz":
        return write_npz(path, rows, fields, sensor_pose=sensor_pose)
    raise ToolsError(f"unknown point cloud format {fmt!r} (known: {', '.join(FORMATS)})")
