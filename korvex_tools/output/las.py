"""LAS 1.4 and LAZ point clouds, through laspy (LAZ compressed by its lazrs backend).

Each point carries what the scan knows of it: return number and number of
returns (1..15; 1 of 1 when the sensor gives no returns), the synthetic flag,
GPS time (the frame's start plus the ray's ``time`` field, seconds since the
run began), intensity and scan angle when the fields hold them, and the
extra dimensions ``object``, ``label`` (and ``ring``, ``instance`` when
present) that keep the scan's values exactly.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import ToolsError
from .._files import atomic_file
from .hits import FrameHits, fitting, frame_hits, intensity_as_integers

SCALE = 0.001
# LAS stores coordinates as int32 steps of SCALE from the header's offset.
_MAX_STEPS = 2**31 - 1
# Point format 6 stores the scan angle in steps of 0.006 degree, within +-180 degrees.
_SCAN_ANGLE_STEP = 0.006
_UNCLASSIFIED = 1

# ASPRS classes (LAS 1.4) for the class names a scene or the city uses.
ASPRS_BY_NAME: dict[str, int] = {
    "unlabelled": 1,
    "unlabeled": 1,
    "unclassified": 1,
    "ground": 2,
    "terrain": 2,
    "sidewalk": 2,
    "low vegetation": 3,
    "grass": 3,
    "vegetation": 5,
    "tree": 5,
    "trunk": 5,
    "high vegetation": 5,
    "building": 6,
    "roof": 6,
    "wall": 6,
    "noise": 7,
    "water": 9,
    "rail": 10,
    "road": 11,
    "road marking": 11,
    "parking": 11,
    "wire": 14,
    "bridge": 17,
}


def asprs_classes(names: Mapping[int, str]) -> dict[int, int]:
    """label -> ASPRS class by the label's name (any case); other labels are unclassified (1)."""
    return {
        int(label): ASPRS_BY_NAME.get(str(name).strip().lower(), _UNCLASSIFIED)
        for label, name in names.items()
    }


def write_las(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    fields: Mapping[str, np.ndarray] | None = None,
    *,
    time: float = 0.0,
    classification: Mapping[int, int] | None = None,
    compress: bool | None = None,
) -> int:
    """LAS 1.4 point format 6 at millimetre scale, compressed as LAZ for a ``.laz`` name.

    ``compress`` None compresses when the name ends in ``.laz``; a ``.laz`` name
    with ``compress=False`` or a ``.las`` name with ``compress=True`` is refused.
    ``classification`` maps labels to ASPRS classes (labels it misses become 1,
    unclassified; see ``asprs_classes``); without it the classification is the
    label where it lies in 0..255, else 0. point_source_id is the object id
    where it lies in 0..65535, else 0. The extra dimensions ``object`` (int64)
    and ``label`` (int32) hold the row values (object ids are exact up to 2**24,
    as the float32 rows hold them). ``time`` is the frame's start in seconds.
    Returns the number of points written.
    """
    import laspy

    compressed = _compression(Path(path), compress)
    hits = frame_hits(rows, fields)
    las = laspy.LasData(_header(laspy, hits, path))
    xyz = hits.xyz.astype(np.float64)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    _set_returns(las, hits)
    las.synthetic = np.ones(len(hits), dtype=bool)
    las.gps_time = float(time) + hits.fields.get("time", np.zeros(len(hits)))
    if "intensity" in hits.fields:
        las.intensity = intensity_as_integers(hits.fields["intensity"], 65535)
    if "azimuth" in hits.fields:
        las.scan_angle = _scan_angle(hits.fields["azimuth"])
    las.classification = _classification(hits.label, classification, path)
    las.point_source_id = np.where(
        (hits.object >= 0) & (hits.object <= 65535), hits.object, 0
    ).astype(np.uint16)
    las.object = hits.object
    las.label = fitting(hits.label, np.int32, "label", str(path))
    if "ring" in hits.fields:
        las.ring = hits.fields["ring"]
    if "instance" in hits.fields:
        las.instance = hits.fields["instance"]
    with atomic_file(path) as stream:
        if compressed:
            las.write(stream, do_compress=True, laz_backend=_laz_backend(laspy, path))
        else:
            las.write(stream, do_compress=False)
    return len(hits)


def _compression(path: Path, compress: bool | None) -> bool:
    suffix = path.suffix.lower()
    if compress is None:
        return suffix == ".laz"
    if suffix == ".laz" and not compress:
        raise ToolsError(
            f"{path}: a .laz file holds compressed points; name it .las to write them uncompressed"
        )
    if suffix == ".las" and compress:
        raise ToolsError(f"{path}: compressed points go in a .laz file, not a .las one")
    return compress


def _laz_backend(laspy: Any, path: str | os.PathLike[str]) -> Any:
    available = laspy.LazBackend.detect_available()
    if not available:
        raise ToolsError(f"{path}: writing LAZ needs the lazrs package (pip install lazrs)")
    return available[0]


def _header(laspy: Any, hits: FrameHits, path: str | os.PathLike[str]) -> Any:
    header = laspy.LasHeader(point_format=6, version="1.4")
    extra = [
        laspy.ExtraBytesParams(name="object", type=np.int64, description="object id"),
        laspy.ExtraBytesParams(name="label", type=np.int32, description="semantic label"),
    ]
    if "ring" in hits.fields:
        extra.append(
            laspy.ExtraBytesParams(name="ring", type=np.uint16, description="laser channel")
        )
    if "instance" in hits.fields:
        extra.append(
            laspy.ExtraBytesParams(name="instance", type=np.int64, description="labelled object id")
        )
    header.add_extra_dims(extra)
    header.generating_software = "korvex"
    header.scales = np.full(3, SCALE)
    header.offsets = np.floor(hits.xyz.min(axis=0)).astype(np.float64) if len(hits) else np.zeros(3)
    if len(hits):
        span_km = float(np.max(hits.xyz.max(axis=0).astype(np.float64) - header.offsets)) / 1000.0
        limit_km = _MAX_STEPS * SCALE / 1000.0
        if span_km > limit_km:
            raise ToolsError(
                f"{path}: the points span {span_km:,.1f} km, more than the {limit_km:,.3f} km "
                "that LAS coordinates in millimetres can hold; write another point cloud format"
            )
    return header


def _set_returns(las: Any, hits: FrameHits) -> None:
    ones = np.ones(len(hits), dtype=np.uint8)
    number = np.clip(hits.fields.get("return_number", ones), 1, 15)
    total = np.clip(np.maximum(hits.fields.get("num_returns", ones), number), 1, 15)
    las.return_number = number
    las.number_of_returns = total


def _scan_angle(azimuth: np.ndarray) -> np.ndarray:
    wrapped = np.mod(azimuth.astype(np.float64) + 180.0, 360.0) - 180.0
    return np.clip(np.rint(wrapped / _SCAN_ANGLE_STEP), -30000, 30000).astype(np.int16)


def _classification(
    labels: np.ndarray, table: Mapping[int, int] | None, path: str | os.PathLike[str]
) -> np.ndarray:
    if table is None:
        return np.where((labels >= 0) & (labels <= 255), labels, 0).astype(np.uint8)
    for label, value in table.items():
        if (
            isinstance(value, bool)
            or not isinstance(value, (int, np.integer))
            or not 0 <= value <= 255
        ):
            raise ToolsError(
                f"{path}: the classification of label {label} must be a whole number 0..255, "
                f"not {value!r}"
            )
    classes = {int(label): int(value) for label, value in table.items()}
    unique, inverse = np.unique(labels, return_inverse=True)
    mapped = np.array([classes.get(int(label), _UNCLASSIFIED) for label in unique], dtype=np.uint8)
    return mapped[inverse.reshape(-1)]
