"""The hits of a scan with their per-point fields, as the point cloud writers take them.

Scan rows are (R, 5) float32 [x, y, z, object_id, label]; per-point fields
are 1-D arrays aligned with the rows (miss rows included). ``frame_hits``
drops the misses from both. Object ids and labels are converted through
int64, so no value wraps; a float32 row holds integers exactly only up to
2**24 (16,777,216), so larger object ids arrive already rounded.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from .._errors import ToolsError
from ..sensing.results import check_rows, hit_mask, ids_of

if TYPE_CHECKING:
    from ..sensing.scanning import ScanFrame

# The per-point fields a sensor may produce, with the dtype each is written from.
FIELD_DTYPES: dict[str, np.dtype] = {
    "intensity": np.dtype(np.float32),
    "ring": np.dtype(np.uint16),
    "time": np.dtype(np.float64),
    "azimuth": np.dtype(np.float32),
    "range": np.dtype(np.float32),
    "return_number": np.dtype(np.uint8),
    "num_returns": np.dtype(np.uint8),
    "instance": np.dtype(np.int64),
}


@dataclass(frozen=True)
class FrameHits:
    """xyz (N, 3) float32, object (N,) int64, label (N,) int64 and the fields of the N hits."""

    xyz: np.ndarray
    object: np.ndarray
    label: np.ndarray
    fields: dict[str, np.ndarray] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.xyz)


def frame_hits(rows: np.ndarray, fields: Mapping[str, np.ndarray] | None = None) -> FrameHits:
    """The hit rows of ``rows`` and of each field in ``fields`` (see ``check_fields``)."""
    rows = check_rows(rows)
    checked = check_fields(fields, len(rows))
    hits = hit_mask(rows)
    kept = rows[hits]
    return FrameHits(
        np.ascontiguousarray(kept[:, :3]),
        ids_of(kept[:, 3]),
        ids_of(kept[:, 4]),
        {name: np.ascontiguousarray(values[hits]) for name, values in checked.items()},
    )


def check_fields(fields: Mapping[str, np.ndarray] | None, count: int) -> dict[str, np.ndarray]:
    """``fields`` with each array as its field's dtype; unknown names, wrong lengths refused."""
    if fields is None:
        return {}
    checked: dict[str, np.ndarray] = {}
    for name, values in fields.items():
        if name not in FIELD_DTYPES:
            raise ToolsError(f"unknown per-point field {name!r} (known: {', '.join(FIELD_DTYPES)})")
        array = np.asarray(values)
        if array.shape != (count,):
            raise ToolsError(
                f"the per-point field {name!r} needs {count} values, one per row, "
                f"not shape {array.shape}"
            )
        checked[name] = array.astype(FIELD_DTYPES[name], copy=False)
    return checked


def intensity_as_integers(intensity: np.ndarray, top: int) -> np.ndarray:
    """Intensity in [0, 1] as whole numbers 0..top (values outside [0, 1] are clipped)."""
    scaled = np.rint(np.clip(np.nan_to_num(intensity.astype(np.float64)), 0.0, 1.0) * top)
    return scaled.astype(np.uint16 if top > 255 else np.uint8)


def fitting(values: np.ndarray, dtype: np.dtype | type, what: str, where: str) -> np.ndarray:
    """``values`` as ``dtype``, or a ToolsError when one of them does not fit it."""
    info = np.iinfo(dtype)
    if len(values) and (values.min() < info.min or values.max() > info.max):
        bad = values[(values < info.min) | (values > info.max)][0]
        raise ToolsError(
            f"{where}: {what} {int(bad)} does not fit the file's {np.dtype(dtype).name} field"
        )
    return values.astype(dtype)


def point_columns(
    hits: FrameHits, where: str, unsigned_labels: bool
) -> list[tuple[str, np.ndarray]]:
    """The columns a point record holds, in file order: x, y, z, the fields present, object, label.

    label is uint32 with ``unsigned_labels`` (a negative label is stored as its
    two's complement, 4294967295 for -1, as a C++ reader assigning it to
    uint32_t sees it), else int32; object is uint32 and instance int32 (last,
    when present). A value that does not fit its column is refused.
    """
    columns = [("x", hits.xyz[:, 0]), ("y", hits.xyz[:, 1]), ("z", hits.xyz[:, 2])]
    for name in ("intensity", "ring", "time", "azimuth", "range", "return_number", "num_returns"):
        if name in hits.fields:
            columns.append((name, hits.fields[name]))
    columns.append(("object", fitting(hits.object, np.uint32, "object id", where)))
    if unsigned_labels:
        columns.append(("label", fitting(hits.label, np.int32, "label", where).astype(np.uint32)))
    else:
        columns.append(("label", fitting(hits.label, np.int32, "label", where)))
    if "instance" in hits.fields:
        columns.append(
            ("instance", fitting(hits.fields["instance"], np.int32, "instance id", where))
        )
    return columns


def as_records(columns: list[tuple[str, np.ndarray]]) -> np.ndarray:
    """The columns as one packed little-endian structured array, one record per point."""
    dtype = np.dtype([(name, values.dtype.newbyteorder("<")) for name, values in columns])
    records = np.empty(len(columns[0][1]), dtype=dtype)
    for name, values in columns:
        records[name] = values
    return records


def known_fields(scan_frame: ScanFrame) -> dict[str, np.ndarray]:
    """The fields of a ScanFrame (or anything with ``fields``) that files have a place for.

    A sensor may produce more than the writers know; those stay out of the files.
    """
    fields = getattr(scan_frame, "fields", None) or {}
    return {name: values for name, values in fields.items() if name in FIELD_DTYPES}
