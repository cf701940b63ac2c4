"""Point cloud writers: PLY, LAS 1.4, PCD and NumPy .npz.

Every writer takes (R, 5) float32 scan rows [x, y, z, object_id, label]
(a miss is a row of NaN), drops the misses, writes the hits and returns
how many points it wrote. Files are written under a temporary name in the
same folder and renamed when complete (see ``atomic``).
"""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

import numpy as np

from .._errors import ToolsError
from .._files import atomic_file
from ..sensing.results import Points, hit_points

FORMATS = ("ply", "las", "pcd", "npz")


def write_ply(path: str | os.PathLike[str], rows: np.ndarray) -> int:
    """Binary little-endian PLY: vertex x, y, z float; object, label int."""
    points = hit_points(rows)
    record = np.dtype(
        [("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("object", "<i4"), ("label", "<i4")]
    )
    header = (
        "ply\nformat binary_little_endian 1.0\ncomment korvex scan\n"
        f"element vertex {len(points)}\n"
        "property float x\nproperty float y\nproperty float z\n"
        "property int object\nproperty int label\nend_header\n"
    )
    with atomic_file(path) as stream:
        stream.write(header.encode("ascii"))
        stream.write(_records(points, record).tobytes())
    return len(points)


def write_pcd(path: str | os.PathLike[str], rows: np.ndarray, binary: bool = True) -> int:
    """PCD v0.7 with fields x y z (float32) object label (int32), binary or ascii data."""
    points = hit_points(rows)
    header = (
        "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n"
        "FIELDS x y z object label\nSIZE 4 4 4 4 4\nTYPE F F F I I\nCOUNT 1 1 1 1 1\n"
        f"WIDTH {len(points)}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {len(points)}\n"
        f"DATA {'binary' if binary else 'ascii'}\n"
    )
    with atomic_file(path) as stream:
        stream.write(header.encode("ascii"))
        if binary:
            record = np.dtype(
                [("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("object", "<i4"), ("label", "<i4")]
            )
            stream.write(_records(points, record).tobytes())
        else:
            _write_pcd_ascii(stream, points)
    return len(points)


def write_npz(path: str | os.PathLike[str], rows: np.ndarray) -> int:
    """Compressed .npz with xyz (N, 3) float32, object (N,) int32, label (N,) int32."""
    points = hit_points(rows)
    with atomic_file(path) as stream:
        np.savez_compressed(stream, xyz=points.xyz, object=points.object, label=points.label)
    return len(points)


def write_las(path: str | os.PathLike[str], rows: np.ndarray) -> int:
    """LAS 1.4, point format 6, millimetre scale.

    classification: the label where it lies in 0..255, else 0 (never
    classified); point_source_id: the object id where it lies in 0..65535,
    else 0. The extra dimensions ``object`` and ``label`` (int32) keep both
    exactly.
    """
    import laspy

    points = hit_points(rows)
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.add_extra_dims(
        [
            laspy.ExtraBytesParams(name="object", type=np.int32),
            laspy.ExtraBytesParams(name="label", type=np.int32),
        ]
    )
    header.scales = np.array([0.001, 0.001, 0.001])
    header.offsets = np.floor(points.xyz.min(axis=0)) if len(points) else np.zeros(3)
    _check_las_extent(points.xyz, header.offsets)
    las = laspy.LasData(header)
    xyz = points.xyz.astype(np.float64)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    las.classification = np.where(
        (points.label >= 0) & (points.label <= 255), points.label, 0
    ).astype(np.uint8)
    las.point_source_id = np.where(
        (points.object >= 0) & (points.object <= 65535), points.object, 0
    ).astype(np.uint16)
    las.object = points.object
    las.label = points.label
    with atomic_file(path) as stream:
        las.write(stream)
    return len(points)


def _check_las_extent(xyz: np.ndarray, offsets: np.ndarray) -> None:
    """LAS keeps each coordinate as a 32-bit count of millimetres from the offset: refuse more."""
    if not len(xyz):
        return
    span = float(np.max(xyz.max(axis=0).astype(np.float64) - offsets))
    limit = (2**31 - 1) * 0.001
    if span > limit:
        raise ToolsError(
            f"the points span {span / 1000:,.1f} km, more than the {limit / 1000:,.3f} km that LAS "
            "coordinates in millimetres can hold; write another point cloud format"
        )


WRITERS: dict[str, Callable[[str | os.PathLike[str], np.ndarray], int]] = {
    "ply": write_ply,
    "las": write_las,
    "pcd": write_pcd,
    "npz": write_npz,
}


def write_points(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    fmt: str | None = None,
    *,
    pcd_binary: bool = True,
) -> int:
    """Write with the writer of ``fmt``, or of the file's suffix when ``fmt`` is None.

    ``pcd_binary`` False writes PCD data as text.
    """
    fmt = (fmt or Path(path).suffix.lstrip(".")).lower()
    if fmt not in WRITERS:
        raise ToolsError(f"unknown point cloud format {fmt!r} (known: {', '.join(FORMATS)})")
    if fmt == "pcd":
        return write_pcd(path, rows, binary=pcd_binary)
    return WRITERS[fmt](path, rows)


def _records(points: Points, record: np.dtype) -> np.ndarray:
    out = np.empty(len(points), dtype=record)
    out["x"], out["y"], out["z"] = points.xyz[:, 0], points.xyz[:, 1], points.xyz[:, 2]
    out["object"], out["label"] = points.object, points.label
    return out


def _write_pcd_ascii(stream: BinaryIO, points: Points) -> None:
    # Nine significant digits print every float32 so that it reads back exactly.
    lines = [
        f"{x:.9g} {y:.9g} {z:.9g} {o} {lab}\n"
        for (x, y, z), o, lab in zip(
            points.xyz.tolist(), points.object.tolist(), points.label.tolist()
        )
    ]
    stream.write("".join(lines).encode("ascii"))
