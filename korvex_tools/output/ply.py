"""Binary little-endian PLY point clouds with the scan's per-point fields."""

from __future__ import annotations

import os
from collections.abc import Mapping

import numpy as np

from .._files import atomic_file
from .hits import as_records, frame_hits, point_columns

_PLY_TYPES = {
    "float32": "float",
    "float64": "double",
    "uint8": "uchar",
    "uint16": "ushort",
    "uint32": "uint",
    "int32": "int",
}


def write_ply(
    path: str | os.PathLike[str], rows: np.ndarray, fields: Mapping[str, np.ndarray] | None = None
) -> int:
    """Binary little-endian PLY, one vertex per hit.

    Vertex properties: x y z (float), the per-point fields present (intensity
    float, ring ushort, time double, azimuth and range float, return_number and
    num_returns uchar), object (uint), label (int) and instance (int) when
    present. Returns the number
    of points written.
    """
    hits = frame_hits(rows, fields)
    columns = point_columns(hits, str(path), unsigned_labels=False)
    header = "".join(
        [
            "ply\nformat binary_little_endian 1.0\ncomment korvex scan\n",
            f"element vertex {len(hits)}\n",
        ]
        + [f"property {_PLY_TYPES[values.dtype.name]} {name}\n" for name, values in columns]
        + ["end_header\n"]
    )
    with atomic_file(path) as stream:
        stream.write(header.encode("ascii"))
        stream.write(as_records(columns).tobytes())
    return len(hits)
