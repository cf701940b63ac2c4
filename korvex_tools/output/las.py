"""LAS 1.4 (R15) and LAZ point clouds, through laspy (LAZ compressed by its lazrs backend).

Each point carries what the scan knows of it: its return number and its pulse's number of
returns, counted over the returns the file holds (1 of 1 for a pulse of one), the synthetic
flag, GPS time (the frame's start plus the ray's ``time`` field, seconds since the run began),
intensity when the fields hold it, the scan angle of its pulse from straight down, and the
extra dimensions ``object``, ``label`` (and ``ring``, ``azimuth``, ``instance`` when present)
that keep the scan's values exactly. Points are in firing order: by GPS time, a pulse's returns
one after another. Point formats 6-10 describe their coordinates in WKT (the global encoding's
WKT bit set, the CRS in an OGC coordinate system WKT record): scans are in a local frame in
metres, which ``LOCAL_WKT`` names.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import ToolsError
from .._files import atomic_file
from ..geometry.poses import Pose, as_pose
from ..sensing.results import hit_mask
from .hits import FrameHits, fitting, frame_hits, intensity_as_integers

SCALE = 0.001
# LAS stores coordinates as int32 steps of SCALE from the header's offset.
_MAX_STEPS = 2**31 - 1
# Point format 6 stores the scan angle in steps of 0.006 degree, within +-180 degrees.
_SCAN_ANGLE_STEP = 0.006
_SCAN_ANGLE_LIMIT = 30000
# A point's return number and its pulse's number of returns are 4-bit fields in format 6.
_MAX_RETURNS = 15
_UNCLASSIFIED = 1
# The coordinate system of every file: the scan's own frame (the world's, or the sensor's), in
# metres, z up. An engineering CRS in the WKT of the OGC's coordinate transformation service
# (01-009, section 7), which LAS 1.4 R15 refers to.
LOCAL_WKT = (
    'LOCAL_CS["korvex local frame",LOCAL_DATUM["korvex frame origin",32767],UNIT["metre",1],'
    'AXIS["X",EAST],AXIS["Y",NORTH],AXIS["Z",UP]]'
)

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
    sensor_pose: Pose | np.ndarray | None = None,
    pulses: int | None = None,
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

    ``sensor_pose`` is the sensor's pose in the frame of the points, where each
    pulse leaves from (None: the origin, with the points' own axes, as for rows
    in the sensor frame); the scan angle is each pulse's angle from straight
    down. ``pulses`` is the number of pulses the rows hold when a pulse has
    several: the rows are then ``len(rows) // pulses`` blocks, block j holding
    every pulse's return j + 1 (a miss where it has fewer), as ``ScanFrame.pulses``
    says of a frame; None: each row is a pulse of its own. Returns the number of
    points written.
    """
    import laspy

    compressed = _compression(Path(path), compress)
    hits = frame_hits(rows, fields)
    pulse, block = _pulses_of(rows, pulses, path)
    hits, pulse, block = _firing_order(hits, pulse, block, time)
    las = laspy.LasData(_header(laspy, hits, path))
    xyz = hits.xyz.astype(np.float64)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    _set_returns(las, pulse, block, path)
    las.synthetic = np.ones(len(hits), dtype=bool)
    las.gps_time = _gps_times(hits, time)
    if "intensity" in hits.fields:
        las.intensity = intensity_as_integers(hits.fields["intensity"], 65535)
    las.scan_angle = _scan_angles(xyz, sensor_pose)
    las.classification = _classification(hits.label, classification, path)
    las.point_source_id = np.where(
        (hits.object >= 0) & (hits.object <= 65535), hits.object, 0
    ).astype(np.uint16)
    las.object = hits.object
    las.label = fitting(hits.label, np.int32, "label", str(path))
    if "ring" in hits.fields:
        las.ring = hits.fields["ring"]
    if "azimuth" in hits.fields:
        las.azimuth = hits.fields["azimuth"]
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
    if "azimuth" in hits.fields:
        extra.append(
            laspy.ExtraBytesParams(
                name="azimuth", type=np.float32, description="sensor azimuth, degrees"
            )
        )
    if "instance" in hits.fields:
        extra.append(
            laspy.ExtraBytesParams(name="instance", type=np.int64, description="labelled object id")
        )
    header.add_extra_dims(extra)
    header.generating_software = "korvex"
    # Point formats 6-10 must give their CRS in WKT, and say so in the global encoding.
    header.global_encoding.wkt = True
    header.vlrs.append(laspy.vlrs.known.WktCoordinateSystemVlr(LOCAL_WKT))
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


def _pulses_of(
    rows: np.ndarray, pulses: int | None, path: str | os.PathLike[str]
) -> tuple[np.ndarray, np.ndarray]:
    """(N,) int64 pulse and block (its return's place along the pulse) of each hit row."""
    count = len(rows)
    if pulses is not None and (
        isinstance(pulses, bool) or not isinstance(pulses, (int, np.integer)) or pulses < 1
    ):
        raise ToolsError(
            f"{path}: the number of pulses must be a whole number 1 or more, not {pulses!r}"
        )
    if pulses is None:
        pulses = max(count, 1)
    elif count % pulses:
        raise ToolsError(
            f"{path}: {count} rows are not whole blocks of {pulses} pulses, one row each"
        )
    index = np.flatnonzero(hit_mask(rows))
    return index % pulses, index // pulses


def _firing_order(
    hits: FrameHits, pulse: np.ndarray, block: np.ndarray, time: float
) -> tuple[FrameHits, np.ndarray, np.ndarray]:
    """The hits in firing order: by GPS time, then pulse, a pulse's returns in their order."""
    order = np.lexsort((block, pulse, _gps_times(hits, time)))
    ordered = FrameHits(
        hits.xyz[order],
        hits.object[order],
        hits.label[order],
        {name: values[order] for name, values in hits.fields.items()},
    )
    return ordered, pulse[order], block[order]


def _gps_times(hits: FrameHits, time: float) -> np.ndarray:
    return float(time) + hits.fields.get("time", np.zeros(len(hits)))


def _set_returns(
    las: Any, pulse: np.ndarray, block: np.ndarray, path: str | os.PathLike[str]
) -> None:
    """Each point's return number and its pulse's number of returns, over the points written."""
    by_pulse = np.lexsort((block, pulse))
    _, start, total = np.unique(pulse[by_pulse], return_index=True, return_counts=True)
    if len(total) and total.max() > _MAX_RETURNS:
        raise ToolsError(
            f"{path}: a pulse has {int(total.max())} returns, more than the {_MAX_RETURNS} "
            "that a LAS point can number; write another point cloud format"
        )
    group = np.repeat(np.arange(len(total)), total)
    number = np.empty(len(pulse), dtype=np.uint8)
    number[by_pulse] = np.arange(len(pulse)) - start[group] + 1
    count = np.empty(len(pulse), dtype=np.uint8)
    count[by_pulse] = total[group]
    las.return_number = number
    las.number_of_returns = count


def _scan_angles(xyz: np.ndarray, sensor_pose: Pose | np.ndarray | None) -> np.ndarray:
    """(N,) int16 scan angle of each point's pulse in steps of 0.006 degree.

    The angle between the pulse (from the sensor to the point) and straight down the z axis of
    the points' frame: 0 straight down, 90 level, 180 straight up; negative on the left of the
    sensor's heading, positive on its right (counter-clockwise, seen from behind the sensor).
    """
    if sensor_pose is None:
        rotation, position = np.eye(3), np.zeros(3)
    else:
        pose = as_pose(sensor_pose)
        rotation, position = pose.rotation, pose.position
    pulse = xyz - position
    # 0.0 - z: a point at the sensor itself is straight down, not up (-0.0 would be).
    from_nadir = np.degrees(np.arctan2(np.hypot(pulse[:, 0], pulse[:, 1]), 0.0 - pulse[:, 2]))
    heading, left = rotation[:, 0], rotation[:, 1]
    right = np.cross(heading, (0.0, 0.0, 1.0))
    if np.linalg.norm(right) < 1e-9:
        # A sensor looking straight up or down has no heading over the ground: its own right.
        right = -left
    angle = np.where(pulse @ right < 0.0, -from_nadir, from_nadir)
    steps = np.rint(angle / _SCAN_ANGLE_STEP)
    return np.clip(steps, -_SCAN_ANGLE_LIMIT, _SCAN_ANGLE_LIMIT).astype(np.int16)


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
