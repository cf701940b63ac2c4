"""Where the frames of a run go: one object for korvex-scan and for the workers and the driver of a
dataset job.

``FrameOutput`` names a frame's files (``frame_NNNNNN.FMT`` in the output folder), writes each
frame in every per-frame format asked for (see ``writers``) and hands it to the whole-run outputs:
the SemanticKITTI sequence ``DIR/sequences/00``, the ROS 2 bag ``DIR/rosbag2`` and the Rerun
recording. Its protocol is ``begin``, ``write`` (one frame), ``end`` and ``abort``, and it runs
one of two ways:

- streamed (korvex-scan): the whole-run writers take each frame as it comes, each into a staging
  place beside its own; ``end`` puts each in place, replacing an earlier run's whole, and
  ``abort`` drops them, leaving an earlier run's as they were;
- assembled (a dataset job): a worker's ``write`` leaves the frame's part of the whole-run outputs
  in ``DIR/parts`` (its SemanticKITTI scan and label files, and its points for the bag and the
  recording, ``frame_NNNNNN.npz``: for the recording alone, only of the frames it records), and
  the driver's ``end(frames)`` builds the whole-run outputs from the parts of those frames, in
  their order, through the same writers, staged and put in place as above.

``begin`` holds the output folder for the run (``folder_lock``) and removes what killed writers
left in every folder the output writes. ``end`` writes ``labels.json`` (the name of every label in
the written points) when asked to: for a run whose only format is a SemanticKITTI sequence with
SemanticKITTI ids, the ids its label files hold, with SemanticKITTI's names.
"""

from __future__ import annotations

import contextlib
import json
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol

import numpy as np

from .._errors import OutputError, file_error
from .._files import atomic_file, remove_abandoned_parts, remove_stale_parts
from .._interrupts import deferred_signals
from ..geometry.poses import Pose
from ..sensing.results import hit_mask
from ..sensing.scanning import Coordinates, ScanFrame
from .folder_lock import holding_folder
from .hits import FIELD_DTYPES, known_fields
from .label_tables import KittiLabels, kitti_label_table
from .labels import name_of
from .rerun_recording import RerunRecording, check_recording
from .rosbag import BagSettings, RosbagWriter
from .semantic_kitti import SemanticKittiWriter, write_scan
from .semantic_kitti_classes import LABELS as SEMANTIC_KITTI_LABELS
from .summary import add_kept
from .writers import FORMATS, RUN_FORMATS, write_npz, write_points

# The folder of a dataset's per-frame parts of its whole-run outputs, and what it holds besides.
PARTS = "parts"
ASSEMBLED = "assembled.json"
SEQUENCE = Path("sequences") / "00"
BAG = "rosbag2"
LABELS_FILE = "labels.json"
# The rows of a frame that a whole-run output takes without its points.
NO_ROWS = np.empty((0, 5), np.float32)


class RunWriter(Protocol):
    """A whole-run output (SemanticKITTI sequence, ROS 2 bag, Rerun recording): frames are added in
    order into a staging place; ``close`` puts the output in place, ``abort`` drops it."""

    def add(self, scan_frame: ScanFrame) -> int: ...
    def close(self) -> None: ...
    def abort(self) -> None: ...


def frame_stem(index: int) -> str:
    """The name of frame ``index``'s files without their suffix: ``frame_000042``."""
    return f"frame_{index:06d}"


@dataclass(frozen=True)
class OutputSettings:
    """How a run's frames are written; the same for a job's driver and every one of its workers.

    ``formats``: per-frame formats (``FORMATS``) and whole-run ones (``RUN_FORMATS``), in the
    order asked for; ``coordinates``: the frame of the points written; ``pcd_binary`` False
    writes PCD as text; ``classification``: LAS's label -> ASPRS class table; ``kitti_labels``:
    the SemanticKITTI labels, "semantic-kitti" (by label name, the default), "korvex", a table
    file or a table (``kitti_label_table``); ``rerun``: where the Rerun recording goes, if any;
    ``bag``: how the ROS 2 bag is written (stamps, intensity scale, storage, metadata version);
    ``rerun_every`` and ``rerun_points``: the recording holds the frames whose index is a multiple
    of ``rerun_every``, each with at most ``rerun_points`` points (see ``rerun_recording``).
    """

    out: str
    formats: tuple[str, ...] = ("ply",)
    coordinates: Coordinates = "world"
    pcd_binary: bool = True
    classification: Mapping[int, int] | None = None
    kitti_labels: KittiLabels = "semantic-kitti"
    rerun: str | None = None
    bag: BagSettings = field(default_factory=BagSettings)
    rerun_every: int = 1
    rerun_points: int | None = None

    def records(self, index: int) -> bool:
        """Whether the Rerun recording (if any) holds frame ``index``'s points."""
        return self.rerun is not None and index % self.rerun_every == 0


@dataclass(frozen=True)
class RunFrame:
    """A frame that a whole-run output of a dataset holds: its index, sensor pose and time."""

    index: int
    sensor_pose: Pose
    time: float


class FrameOutput:
    """The frames of one run into ``settings.out`` (see the module's docstring).

    ``names``: label -> name, for the Rerun recording, ``labels.json`` and the SemanticKITTI
    labels by name (without names, the city's); ``assembled``: the
    whole-run outputs are built by ``end`` from per-frame parts (a dataset job) instead of being
    streamed; ``labels_file``: ``end`` writes ``labels.json``; ``pictures``: files other than
    the formats' go into the folder too, so ``begin`` holds it even without a format.
    """

    def __init__(
        self,
        settings: OutputSettings,
        names: Mapping[int, str] | None = None,
        *,
        assembled: bool = False,
        labels_file: bool = False,
        pictures: bool = False,
    ) -> None:
        self.settings = settings
        self.out = Path(settings.out)
        self.names = dict(names or {})
        self.assembled = assembled
        self.labels_file = labels_file
        # label -> SemanticKITTI id, None for korvex's own numbers; resolved once, so that a
        # table it refuses is refused before the run begins.
        self.kitti_table = (
            kitti_label_table(settings.kitti_labels, self.names or None)
            if "semantic-kitti" in settings.formats
            else None
        )
        # label -> points written, over the run
        self.kept: dict[int, int] = {}
        self._uses_folder = bool(settings.formats) or pictures
        self._folder_hold: contextlib.ExitStack | None = None
        self._writers: list[RunWriter] = []

    # ---------------------------------------------------------------- naming

    @property
    def frame_formats(self) -> tuple[str, ...]:
        return tuple(fmt for fmt in self.settings.formats if fmt in FORMATS)

    @property
    def has_whole_run(self) -> bool:
        return self.settings.rerun is not None or any(
            fmt in RUN_FORMATS for fmt in self.settings.formats
        )

    def frame_files(self, index: int) -> list[str]:
        """The files frame ``index`` is written to, relative to the output folder: one per
        per-frame format and, when assembled, its parts of the whole-run outputs, in the order of
        the formats (the points part, shared by bag and recording, where the first of them is)."""
        files: list[str] = []
        for fmt in self.settings.formats:
            if fmt == "semantic-kitti":
                if self.assembled:
                    files += [
                        f"{PARTS}/velodyne/{index:06d}.bin",
                        f"{PARTS}/labels/{index:06d}.label",
                    ]
            elif fmt == "rosbag":
                if self.assembled:
                    files.append(self._points_part(index))
            else:
                files.append(f"{frame_stem(index)}.{fmt}")
        if self.assembled and self.settings.records(index):
            files.append(self._points_part(index))
        return list(dict.fromkeys(files))

    def _points_part(self, index: int) -> str:
        return f"{PARTS}/{frame_stem(index)}.npz"

    def folders(self) -> list[Path]:
        """Every folder this output writes files into (temporary ones included)."""
        folders = [self.out, self.out / SEQUENCE.parent]
        if self.assembled:
            parts = self.out / PARTS
            folders += [parts, parts / "velodyne", parts / "labels"]
        if self.settings.rerun is not None:
            folders.append(Path(self.settings.rerun).parent)
        return folders

    # ---------------------------------------------------------------- the run

    def begin(self) -> None:
        """Hold the output folder and clear what killed writers left; open the whole-run writers
        (an assembled run only tries them, and builds them in ``end``)."""
        settings = self.settings
        if settings.rerun is not None:
            # Before any folder is made: a recording that cannot be written leaves nothing.
            check_recording(settings.rerun, settings.rerun_every, settings.rerun_points)
        hold = contextlib.ExitStack()
        try:
            if self._uses_folder:
                self.out.mkdir(parents=True, exist_ok=True)
                hold.enter_context(holding_folder(self.out))
                for folder in self.folders():
                    if folder.is_dir():
                        # Never a file that a live writer holds.
                        remove_stale_parts(folder)
            writers = self._open_run_writers()
            if self.assembled:
                # Built at the end; opened now only so that what they refuse is refused before
                # the first frame.
                for writer in writers:
                    writer.abort()
            else:
                self._writers = writers
        except BaseException:
            hold.close()
            raise
        self._folder_hold = hold

    def write(self, frame: ScanFrame) -> list[str]:
        """Write ``frame`` (a ScanFrame, or anything with index, time, sensor_pose, rows and
        optionally fields) in every per-frame format, each file complete or absent under its
        name, and into the whole-run outputs (or its parts of them); returns its files."""
        settings = self.settings
        fields = known_fields(frame)
        viewpoint = frame.sensor_pose if settings.coordinates == "world" else None
        stem = frame_stem(frame.index)
        for fmt in self.frame_formats:
            write_points(
                self.out / f"{stem}.{fmt}",
                frame.rows,
                fmt,
                fields=fields,
                sensor_pose=viewpoint,
                time=frame.time,
                pcd_binary=settings.pcd_binary,
                classification=settings.classification,
                pulses=getattr(frame, "pulses", None),
            )
        if self.assembled:
            self._write_parts(frame, fields)
        else:
            for writer in self._writers:
                writer.add(frame)
        add_kept(self.kept, frame.rows[hit_mask(frame.rows), 4])
        return self.frame_files(frame.index)

    def end(self, frames: Sequence[RunFrame] | None = None, changed: bool = True) -> None:
        """Finish the run and let the folder go.

        Streamed: every whole-run output is put in place. Assembled, with ``frames``: the
        whole-run outputs are built from the parts of ``frames``, in their order, unless
        ``changed`` is False and they hold those frames already.
        """
        try:
            if not self.assembled:
                self._close(self._writers)
            elif frames is not None and self.has_whole_run:
                self._assemble(frames, changed)
            if self.labels_file and self.settings.formats:
                self._write_label_names()
        except BaseException:
            self.abort()
            raise
        self._release()

    def abort(self) -> None:
        """Drop the whole-run outputs of this run (an earlier run's stay) and let the folder go."""
        writers, self._writers = self._writers, []
        for writer in writers:
            with contextlib.suppress(Exception):
                writer.abort()
        self._release()

    def _release(self) -> None:
        hold, self._folder_hold = self._folder_hold, None
        if hold is not None:
            hold.close()

    def __enter__(self) -> FrameOutput:
        self.begin()
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if kind is None:
            self.end()
        else:
            self.abort()

    def remove_abandoned(self, indices: Sequence[int], wait: float) -> None:
        """Remove the temporary files of writes of these frames' files that no longer count
        (see ``remove_abandoned_parts``), giving writers still at work ``wait`` seconds in all."""
        by_folder: dict[Path, list[str]] = {}
        for index in indices:
            for name in self.frame_files(index):
                path = self.out / name
                by_folder.setdefault(path.parent, []).append(path.name)
        deadline = time.monotonic() + wait
        for folder, names in by_folder.items():
            if folder.is_dir():
                remove_abandoned_parts(folder, names, max(0.0, deadline - time.monotonic()))

    # ---------------------------------------------------------------- whole-run writers

    def _open_run_writers(self) -> list[RunWriter]:
        """The whole-run writers asked for, each staging its output; none left open on an error."""
        settings = self.settings
        writers: list[RunWriter] = []
        try:
            if "semantic-kitti" in settings.formats:
                writers.append(
                    SemanticKittiWriter(self.out / SEQUENCE, settings.coordinates, self.kitti_table)
                )
            if "rosbag" in settings.formats:
                bag = settings.bag
                writers.append(
                    RosbagWriter(
                        self.out / BAG,
                        settings.coordinates,
                        bag.start_time,
                        intensity_scale=bag.intensity_scale,
                        storage=bag.storage,
                        version=bag.version,
                    )
                )
            if settings.rerun is not None:
                Path(settings.rerun).parent.mkdir(parents=True, exist_ok=True)
                writers.append(
                    RerunRecording(
                        settings.rerun,
                        self.names,
                        settings.coordinates,
                        settings.rerun_every,
                        settings.rerun_points,
                    )
                )
        except BaseException:
            for writer in writers:
                writer.abort()
            raise
        return writers

    def _close(self, writers: list[RunWriter]) -> None:
        """Put each output in place, in order; after a failure the rest are dropped.

        Ctrl-C and SIGTERM wait until all are in place, so that an interrupt at the end of a run
        never leaves some outputs of this run beside others of the earlier one.
        """
        with deferred_signals():
            for position, writer in enumerate(writers):
                try:
                    writer.close()
                except BaseException:
                    for rest in writers[position + 1 :]:
                        with contextlib.suppress(Exception):
                            rest.abort()
                    self._writers = []
                    raise
            self._writers = []

    # ---------------------------------------------------------------- parts and their assembly

    def _write_parts(self, frame: ScanFrame, fields: Mapping[str, np.ndarray]) -> None:
        settings = self.settings
        parts = self.out / PARTS
        if "semantic-kitti" in settings.formats:
            write_scan(
                parts,
                frame.index,
                frame.rows,
                frame.sensor_pose,
                fields,
                settings.coordinates,
                self.kitti_table,
                named_as=self.out / SEQUENCE,
            )
        if "rosbag" in settings.formats or settings.records(frame.index):
            parts.mkdir(exist_ok=True)
            write_npz(self.out / self._points_part(frame.index), frame.rows, fields)

    def _assemble(self, frames: Sequence[RunFrame], changed: bool) -> None:
        settings = self.settings
        record: dict[str, Any] = {
            "outputs": self._run_outputs(),
            "frames": [int(f.index) for f in frames],
        }
        if "rosbag" in settings.formats:
            # A bag of the same frames written otherwise (stamps, storage, ...) is built again.
            record["bag"] = settings.bag.record()
        part_of_run = (settings.rerun_every, settings.rerun_points)
        if settings.rerun is not None and part_of_run != (1, None):
            # A recording of other frames or points is another recording.
            record["rerun"] = dict(zip(("every", "points"), part_of_run))
        if not changed and self._assembled_already(record):
            return
        writers = self._open_run_writers()
        self._writers = writers
        for frame in frames:
            points: ScanFrame | None = None
            for writer in writers:
                if isinstance(writer, SemanticKittiWriter):
                    writer.add_written(self.out / PARTS, frame.index, frame.sensor_pose, frame.time)
                    continue
                if isinstance(writer, RerunRecording) and not writer.records(frame.index):
                    # Only its position, for the trajectory: it has no points part of its own.
                    writer.add(ScanFrame(frame.index, frame.time, frame.sensor_pose, NO_ROWS))
                    continue
                if points is None:
                    points = self._read_points(frame)
                writer.add(points)
        self._close(writers)
        with atomic_file(self.out / PARTS / ASSEMBLED) as stream:
            stream.write((json.dumps(record) + "\n").encode("utf-8"))

    def _run_outputs(self) -> list[str]:
        outputs = []
        if "semantic-kitti" in self.settings.formats:
            outputs.append(str(self.out / SEQUENCE))
        if "rosbag" in self.settings.formats:
            outputs.append(str(self.out / BAG))
        if self.settings.rerun is not None:
            outputs.append(str(Path(self.settings.rerun)))
        return outputs

    def _assembled_already(self, record: dict[str, Any]) -> bool:
        try:
            earlier = json.loads((self.out / PARTS / ASSEMBLED).read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return False
        return earlier == record and all(Path(path).exists() for path in record["outputs"])

    def _read_points(self, frame: RunFrame) -> ScanFrame:
        """Frame ``frame``'s hits and fields from its points part, as rows (hits only)."""
        path = self.out / self._points_part(frame.index)
        try:
            with np.load(path) as data:
                xyz, objects, labels = data["xyz"], data["object"], data["label"]
                fields = {name: data[name] for name in data.files if name in FIELD_DTYPES}
        except FileNotFoundError:
            raise file_error(
                path, "no such file: the frame's points are missing", OutputError
            ) from None
        except (OSError, ValueError, KeyError) as exc:
            raise file_error(path, f"cannot read the frame's points: {exc}", OutputError) from None
        rows = np.empty((len(xyz), 5), np.float32)
        rows[:, :3] = xyz
        rows[:, 3] = objects
        rows[:, 4] = labels
        return ScanFrame(frame.index, frame.time, frame.sensor_pose, rows, fields)

    def _write_label_names(self) -> None:
        table = self.kitti_table
        if table is not None and self.settings.formats == ("semantic-kitti",):
            # The label files hold SemanticKITTI ids: a label the table misses is 0, unlabeled.
            written = sorted({table.get(label, 0) for label in self.kept})
            content = {str(label): name_of(label, SEMANTIC_KITTI_LABELS) for label in written}
        else:
            content = {str(label): name_of(label, self.names) for label in sorted(self.kept)}
        with atomic_file(self.out / LABELS_FILE) as stream:
            stream.write((json.dumps(content, indent=1) + "\n").encode("utf-8"))
