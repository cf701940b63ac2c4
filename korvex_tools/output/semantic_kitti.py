"""A sequence of scans in the SemanticKITTI layout.

A sequence folder holds:
- ``velodyne/NNNNNN.bin``: the hits of frame NNNNNN in the sensor's frame, float32 x, y, z,
  intensity (0 when the sensor gives none), little-endian, one after another;
- ``labels/NNNNNN.label``: one uint32 per point of the .bin, the label in the low 16 bits and the
  instance in the high 16;
- ``poses.txt``: per frame, the sensor pose relative to the first frame's (the first line is the
  identity) as the first 3 rows of its 4x4 matrix, 12 numbers row by row;
- ``times.txt``: per frame, its start in seconds;
- ``calib.txt``: P0..P3 and Tr, each a 3x4 matrix row by row; all are [I | 0], so the poses are
  the sensor's own.

Labels pass through an optional remap table (label -> SemanticKITTI label; labels it does not hold
become 0, unlabeled); without one, -1 (unclassified) becomes 0 and a label outside 0..65535 is
refused. The instance is the labelled object's id (the ``instance`` field, else the hit object's id)
plus one, so 0 means none, as the layout has it.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import ToolsError
from .._files import atomic_file, write_error
from ..geometry.poses import Pose
from ..sensing.scanning import Coordinates
from .hits import frame_hits, known_fields

_IDENTITY_3X4 = " ".join(f"{v:.6e}" for v in np.eye(4)[:3].reshape(-1))


def write_scan(
    folder: str | os.PathLike[str],
    index: int,
    rows: np.ndarray,
    sensor_pose: Pose,
    fields: Mapping[str, np.ndarray] | None = None,
    frame: Coordinates = "world",
    label_map: Mapping[int, int] | None = None,
) -> int:
    """Write ``velodyne/NNNNNN.bin`` and ``labels/NNNNNN.label`` of one frame; returns its points.

    ``rows`` are in world coordinates (``frame="world"``, moved into the
    sensor's frame with ``sensor_pose``) or already in the sensor's frame.
    """
    if frame not in ("world", "sensor"):
        raise ToolsError(f"frame must be 'world' or 'sensor', not {frame!r}")
    folder = Path(folder)
    name = f"{index:06d}"
    hits = frame_hits(rows, fields)
    xyz = hits.xyz if frame == "sensor" else sensor_pose.inverse().apply_to_points(hits.xyz)
    points = np.empty((len(hits), 4), dtype="<f4")
    points[:, :3] = xyz
    points[:, 3] = hits.fields.get("intensity", 0.0)
    labels = _semantic(hits.label, label_map, folder / "labels" / f"{name}.label")
    owner = hits.fields.get("instance", hits.object)
    instances = _instances(owner, folder / "labels" / f"{name}.label")
    _make_folder(folder / "velodyne")
    _make_folder(folder / "labels")
    with atomic_file(folder / "velodyne" / f"{name}.bin") as stream:
        stream.write(points.tobytes())
    with atomic_file(folder / "labels" / f"{name}.label") as stream:
        stream.write(((instances << 16) | labels).astype("<u4").tobytes())
    return len(hits)


def write_sequence_files(
    folder: str | os.PathLike[str], poses: Sequence[Pose], times: Sequence[float]
) -> None:
    """The text files of a sequence: poses.txt, times.txt and calib.txt (a pose, a time a frame)."""
    if len(poses) != len(times):
        raise ToolsError("a sequence needs one time per pose")
    folder = Path(folder)
    _make_folder(folder)
    origin = poses[0].inverse() if poses else Pose.identity()
    lines = [" ".join(f"{v:.9e}" for v in (origin @ pose).matrix[:3].reshape(-1)) for pose in poses]
    _write_text(folder / "poses.txt", lines)
    _write_text(folder / "times.txt", [f"{t:.6e}" for t in times])
    _write_text(
        folder / "calib.txt", [f"{key}: {_IDENTITY_3X4}" for key in ("P0", "P1", "P2", "P3", "Tr")]
    )


class SemanticKittiWriter:
    """Writes the frames of one run as a sequence folder; the text files are written on ``close``.

    Frames are added in order from 0, as ``scan_frames`` yields them (a
    ScanFrame or anything with index, time, sensor_pose, rows and optionally
    fields). Used as a context manager, it closes on success only: a failed run
    leaves the frames it wrote but no poses.txt claiming a complete sequence.
    """

    def __init__(
        self,
        folder: str | os.PathLike[str],
        frame: Coordinates = "world",
        label_map: Mapping[int, int] | None = None,
    ) -> None:
        self.folder = Path(folder)
        self.frame = frame
        self.label_map = label_map
        self.poses: list[Pose] = []
        self.times: list[float] = []

    def add(self, scan_frame: Any) -> int:
        """Write one frame; returns the number of points written."""
        if scan_frame.index != len(self.poses):
            raise ToolsError(
                f"{self.folder}: frame {scan_frame.index} comes out of order "
                f"(expected frame {len(self.poses)})"
            )
        written = write_scan(
            self.folder,
            scan_frame.index,
            scan_frame.rows,
            scan_frame.sensor_pose,
            known_fields(scan_frame),
            self.frame,
            self.label_map,
        )
        self.poses.append(scan_frame.sensor_pose)
        self.times.append(float(scan_frame.time))
        return written

    def close(self) -> None:
        write_sequence_files(self.folder, self.poses, self.times)

    def __enter__(self) -> SemanticKittiWriter:
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if kind is None:
            self.close()


def _semantic(labels: np.ndarray, label_map: Mapping[int, int] | None, path: Path) -> np.ndarray:
    if label_map is not None:
        table = {int(k): int(v) for k, v in label_map.items()}
        bad = [v for v in table.values() if not 0 <= v <= 0xFFFF]
        if bad:
            raise ToolsError(f"{path}: a SemanticKITTI label must lie in 0..65535, not {bad[0]}")
        unique, inverse = np.unique(labels, return_inverse=True)
        return np.array([table.get(int(u), 0) for u in unique], dtype=np.int64)[inverse.reshape(-1)]
    labels = np.where(labels == -1, 0, labels)
    outside = (labels < 0) | (labels > 0xFFFF)
    if outside.any():
        raise ToolsError(
            f"{path}: label {int(labels[outside][0])} does not fit the 16 bits of a SemanticKITTI "
            "label; "
            "give a label map"
        )
    return labels


def _instances(owner: np.ndarray, path: Path) -> np.ndarray:
    instances = np.where(owner < 0, -1, owner) + 1
    if len(instances) and instances.max() > 0xFFFF:
        raise ToolsError(
            f"{path}: object id {int(instances.max()) - 1} does not fit the 16 bits of a "
            "SemanticKITTI instance"
        )
    return instances


def _make_folder(path: Path) -> None:
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise write_error(path, exc) from exc


def _write_text(path: Path, lines: list[str]) -> None:
    with atomic_file(path) as stream:
        stream.write("".join(f"{line}\n" for line in lines).encode("ascii"))
