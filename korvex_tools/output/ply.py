"""Binary little-endian PLY point clouds with the scan's per-point fields.

Every property is of a type that the common PLY readers keep: Open3D's point-cloud reader
(``open3d.t.io.read_point_cloud``) reads uchar, int, float and double properties and skips the
others (char, short, ushort, uint) with a warning. So ``ring`` (uint16 elsewhere) is an int here,
and ``object`` (uint32 elsewhere) a double: an int cannot hold every id a row holds (2**31 - 1, the
largest, comes through float32 as 2**31), and a double holds each of them exactly.
"""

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
    "int32": "int",
}
# The columns whose type no common reader keeps, and the type each is written as instead.
_WRITTEN_AS = {"ring": np.int32, "object": np.float64}


def write_ply(
    path: str | os.PathLike[str], rows: np.ndarray, fields: Mapping[str, np.ndarray] | None = None
) -> int:
    """Binary little-endian PLY, one vertex per hit.

    Vertex properties: x y z (float), the per-point fields present (intensity
    float, ring int, time double, azimuth and range float, return_number and
    num_returns uchar), object (double, a whole number), label (int) and
    instance (int) when present: all of them types that Open3D's reader keeps
    (see the module's docstring). Returns the number of points written.
    """
    hits = frame_hits(rows, fields)
    columns = [
        (name, values.astype(_WRITTEN_AS[name]) if name in _WRITTEN_AS else values)
        for name, values in point_columns(hits, str(path), unsigned_labels=False)
    ]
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
