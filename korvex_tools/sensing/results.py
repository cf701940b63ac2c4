"""Scan result rows: (R, 5) float32 [x, y, z, object_id, label]; a miss is five quiet NaNs.

An object id is the object's position in the list given to ``Lidar.set_semantics``. Object ids
and labels travel as float32, so they are exact up to 2**24 (16 777 216); ``hit_points`` gives
them back as int32.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .._errors import ToolsError

# The bit pattern the kernel writes for every value of a miss row; writing
# this exact pattern (not whatever np.nan is) keeps misses bit-identical.
MISS_BITS = np.uint32(0x7FC00000)
MISS_VALUE = np.array([MISS_BITS], dtype=np.uint32).view(np.float32)[0]
MISS_ROW = np.full(5, MISS_VALUE, dtype=np.float32)


@dataclass(frozen=True)
class Points:
    """A scan's hits, misses dropped: xyz (N, 3) float32, object (N,) int32, label (N,) int32."""

    xyz: np.ndarray
    object: np.ndarray
    label: np.ndarray

    def __len__(self) -> int:
        return len(self.xyz)


def check_rows(rows: np.ndarray) -> np.ndarray:
    """rows as a (R, 5) float32 array; anything else raises ToolsError."""
    rows = np.asarray(rows)
    if rows.ndim != 2 or rows.shape[1] != 5:
        raise ToolsError(f"scan rows must have shape (R, 5), not {rows.shape}")
    return rows.astype(np.float32, copy=False)


def hit_mask(rows: np.ndarray) -> np.ndarray:
    """(R,) bool, True where the row is a hit (its x is not NaN)."""
    return ~np.isnan(check_rows(rows)[:, 0])


def hit_points(rows: np.ndarray) -> Points:
    """The hit rows of (R, 5) scan rows as Points; the object id and label become int32."""
    rows = check_rows(rows)
    hits = rows[hit_mask(rows)]
    return Points(
        np.ascontiguousarray(hits[:, :3]),
        np.rint(hits[:, 3]).astype(np.int32),
        np.rint(hits[:, 4]).astype(np.int32),
    )


def mark_misses(rows: np.ndarray, mask: np.ndarray) -> None:
    """Turn the rows selected by (R,) bool ``mask`` into miss rows, in place."""
    rows[mask] = MISS_ROW
