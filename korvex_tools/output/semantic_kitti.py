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

Labels pass through a table (label -> SemanticKITTI id; labels it does not hold become 0,
unlabeled): by default the one that gives each label the SemanticKITTI class of its name (the
city's classes their nearest; see ``semantic_kitti_classes``), or one given. The instance is the
labelled object's id (the ``instance`` field, else the hit object's id) plus one, so 0 means
none, as the layout has it; through a table, points of SemanticKITTI's stuff classes (road,
building, vegetation, ...) have instance 0, as its panoptic labels do, and only its things (car,
person, ...) keep theirs. Without a table (``label_map="korvex"`` or None) labels are korvex's
own: -1 (unclassified) becomes 0, a label outside 0..65535 is refused, and every point keeps its
instance.
"""

from __future__ import annotations

import contextlib
import os
import shutil
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import OutputError, ToolsError, file_error
from .._files import atomic_file, held_part, write_error
from .._interrupts import deferred_signals
from ..geometry.poses import Pose
from ..sensing.scanning import Coordinates, ScanFrame
from .hits import frame_hits, known_fields
from .label_tables import KittiLabels, kitti_label_table
from .semantic_kitti_classes import THINGS

_IDENTITY_3X4 = " ".join(f"{v:.6e}" for v in np.eye(4)[:3].reshape(-1))
_THING_IDS = np.array(sorted(THINGS))


def write_scan(
    folder: str | os.PathLike[str],
    index: int,
    rows: np.ndarray,
    sensor_pose: Pose,
    fields: Mapping[str, np.ndarray] | None = None,
    frame: Coordinates = "world",
    label_map: KittiLabels = "semantic-kitti",
    *,
    named_as: str | os.PathLike[str] | None = None,
    names: Mapping[int, str] | None = None,
) -> int:
    """Write ``velodyne/NNNNNN.bin`` and ``labels/NNNNNN.label`` of one frame; returns its points.

    ``rows`` are in world coordinates (``frame="world"``, moved into the
    sensor's frame with ``sensor_pose``) or already in the sensor's frame.
    ``label_map``: "semantic-kitti" (labels by the names ``names`` gives them, default the
    city's), "korvex" or None (korvex's numbers), a table file or a table (``kitti_label_table``).
    An error names the label file in ``named_as`` (the sequence that a folder being staged
    becomes), else in ``folder``.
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
    shown = Path(named_as if named_as is not None else folder) / "labels" / f"{name}.label"
    table = kitti_label_table(label_map, names)
    labels = _semantic(hits.label, table, shown)
    owner = hits.fields.get("instance", hits.object)
    instances = _instances(owner, shown)
    if table is not None:
        instances = np.where(np.isin(labels, _THING_IDS), instances, 0)
    with _named_as(folder, named_as):
        _make_folder(folder / "velodyne")
        _make_folder(folder / "labels")
        with atomic_file(folder / "velodyne" / f"{name}.bin") as stream:
            stream.write(points.tobytes())
        with atomic_file(folder / "labels" / f"{name}.label") as stream:
            stream.write(((instances << 16) | labels).astype("<u4").tobytes())
    return len(hits)


@contextlib.contextmanager
def _named_as(folder: Path, named_as: str | os.PathLike[str] | None) -> Iterator[None]:
    """A failed write inside ``folder`` (a sequence being staged) names its place in ``named_as``,
    the sequence the staging becomes, not the hidden staging folder."""
    try:
        yield
    except OutputError as exc:
        if named_as is None or not str(exc).startswith(str(folder)):
            raise
        raise OutputError(str(named_as) + str(exc)[len(str(folder)) :]) from None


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
    """Writes the frames of one run as a sequence folder, staged beside it and put in its place
    whole by ``close``.

    Frames are added in order from 0, as ``scan_frames`` yields them (a
    ScanFrame or anything with index, time, sensor_pose, rows and optionally
    fields), or as scans already written (``add_written``); ``label_map`` and
    ``names`` choose the labels as in ``write_scan``. They go into a
    staging folder beside ``folder`` (``.NAME.XXXX.PID-MACHINE.part``, locked
    while the writer lives); ``close`` writes the text files there and puts the
    sequence in place of ``folder``: an earlier sequence there is replaced
    whole, anything else but an empty folder is refused. Used as a context
    manager, it closes on success and drops the staging on an error, so a
    failed run leaves ``folder`` as it was.
    """

    def __init__(
        self,
        folder: str | os.PathLike[str],
        frame: Coordinates = "world",
        label_map: KittiLabels = "semantic-kitti",
        *,
        names: Mapping[int, str] | None = None,
    ) -> None:
        if frame not in ("world", "sensor"):
            raise ToolsError(f"frame must be 'world' or 'sensor', not {frame!r}")
        self.folder = Path(folder)
        _check_replaceable(self.folder)
        self.frame = frame
        # Resolved once, so that every frame is labelled by one table.
        self.label_map = kitti_label_table(label_map, names)
        self.poses: list[Pose] = []
        self.times: list[float] = []
        self.folder.parent.mkdir(parents=True, exist_ok=True)
        self._staging, self._lock = held_part(self.folder, folder=True)
        self._sequence = self._staging / self.folder.name

    def add(self, scan_frame: ScanFrame) -> int:
        """Write one frame; returns the number of points written."""
        if scan_frame.index != len(self.poses):
            raise ToolsError(
                f"{self.folder}: frame {scan_frame.index} comes out of order "
                f"(expected frame {len(self.poses)})"
            )
        written = write_scan(
            self._sequence,
            scan_frame.index,
            scan_frame.rows,
            scan_frame.sensor_pose,
            known_fields(scan_frame),
            self.frame,
            self.label_map,
            named_as=self.folder,
        )
        self.poses.append(scan_frame.sensor_pose)
        self.times.append(float(scan_frame.time))
        return written

    def add_written(
        self, scans: str | os.PathLike[str], index: int, sensor_pose: Pose, time: float
    ) -> None:
        """Take scan ``index`` that ``write_scan`` wrote into folder ``scans`` as the sequence's
        next frame (linked where the file system allows, else copied)."""
        position = f"{len(self.poses):06d}"
        for kind, suffix in (("velodyne", "bin"), ("labels", "label")):
            (self._sequence / kind).mkdir(parents=True, exist_ok=True)
            _link_or_copy(
                Path(scans) / kind / f"{index:06d}.{suffix}",
                self._sequence / kind / f"{position}.{suffix}",
            )
        self.poses.append(sensor_pose)
        self.times.append(float(time))

    def close(self) -> None:
        """Write the text files and put the sequence in place; on failure it is dropped."""
        try:
            with _named_as(self._sequence, self.folder):
                write_sequence_files(self._sequence, self.poses, self.times)
            _check_replaceable(self.folder)
            # Ctrl-C between the two renames would leave no sequence at all.
            with deferred_signals():
                if self.folder.exists():
                    # The earlier sequence goes aside into the staging folder, and with it.
                    os.replace(self.folder, self._staging / f"{self.folder.name}.earlier")
                os.replace(self._sequence, self.folder)
        except BaseException:
            self.abort()
            raise
        self._discard_staging()

    def abort(self) -> None:
        """Drop the staged sequence."""
        self._discard_staging()

    def _discard_staging(self) -> None:
        shutil.rmtree(self._staging, ignore_errors=True)
        if self._lock >= 0:
            os.close(self._lock)
            self._lock = -1

    def __enter__(self) -> SemanticKittiWriter:
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()


def _check_replaceable(folder: Path) -> None:
    """Refuse to replace anything at ``folder`` but a sequence (or an empty folder)."""
    if not folder.exists():
        return
    if folder.is_dir() and (
        not any(folder.iterdir())
        or (folder / "poses.txt").is_file()
        or (folder / "velodyne").is_dir()
    ):
        return
    raise file_error(
        folder, "exists and is not a SemanticKITTI sequence; not replacing it", OutputError
    )


def _link_or_copy(source: Path, target: Path) -> None:
    try:
        os.link(source, target)
    except FileNotFoundError:
        raise file_error(source, "no such file: the frame's scan is missing", OutputError) from None
    except OSError:
        shutil.copyfile(source, target)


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
