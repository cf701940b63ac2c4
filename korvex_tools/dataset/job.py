"""Labelled datasets: many frames of one scene and sensor, scanned in parallel, listed in a
manifest.

A job (``DatasetJob``) is a scene with its rules, a sensor, a list of frames
(platform poses from trajectories or given one by one), an output folder and
one or more point cloud formats. ``run_dataset`` scans the frames on a local
process pool or on Ray actors and writes, in the output folder:

- ``frame_NNNNNN.FMT``: one point cloud per frame in each per-frame format,
  with the sensor's per-point fields and LAS classes as ``korvex-scan`` writes
  them, each file written under a temporary name and renamed when complete;
- the whole-run outputs that ``korvex-scan`` writes (``sequences/00``,
  ``rosbag2``, a Rerun recording), each frame's part of them in ``parts``; the
  driver builds them from the parts, in frame order, once every frame of the
  job is complete (see ``output.frame_output``);
- ``manifest.parquet`` (or ``manifest.jsonl`` without pyarrow): one row per
  complete frame, see ``manifest``;
- ``dataset.json``: what the frames were made with (scene digest, sensor,
  format, coordinates) and the label names.

Running the same job again into the same folder resumes it: a frame whose
manifest row matches its pose and whose files all exist is not scanned again;
every other frame is. Complete frames of earlier runs that the job does not
have (a rerun with fewer frames) stay listed. A folder made by another job
(another scene, rules, sensor, set of formats or coordinates) is refused. Only the
driver writes the manifest, and only after the frame's files are complete; a
frame is never listed twice.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import hashlib
import json
import os
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import ToolsError, file_error, one_line
from .._files import atomic_file, remove_stale_parts
from .._interrupts import deferred_signals
from ..geometry.poses import Pose
from ..output.frame_output import FrameOutput, OutputSettings, RunFrame
from ..output.label_tables import KittiLabels, kitti_label_table
from ..output.labels import label_names
from ..output.las import asprs_classes
from ..output.rerun_recording import check_recording
from ..output.rosbag import BagSettings
from ..output.summary import add_stats
from ..output.writers import FORMATS, RUN_FORMATS
from ..scene.scene import Scene
from ..sensing.realism import Realism
from ..sensing.scanning import Coordinates
from ..sensing.sensors import Sensor
from .backend_protocol import Backend
from .backends import check_backend, make_backend
from .manifest import Journal, read_manifest
from .startup import check_worker_start
from .workers import FrameResult, FrameTask, WorkerSettings, sensor_pose

JOB_FILE = "dataset.json"
LOCK_FILE = ".dataset.lock"
# How long a run's end waits for workers it no longer waits on (lost with their node) to finish
# or abandon the frame files they were writing.
LOST_WRITE_WAIT = 10.0
# What must match for a folder's frames to be reused, and how a refusal names it.
JOB_KEYS = {
    "scene_digest": "scene (mesh, objects or rules)",
    "sensor": "sensor",
    "format": "point cloud format",
    "coordinates": "coordinate frame",
    "pcd_ascii": "PCD encoding",
    "kitti_labels": "SemanticKITTI label table",
}


@dataclass(frozen=True)
class DatasetJob:
    """What to scan and where to write it.

    ``scene`` carries its rules (``scene.rules``); ``frames`` are the
    platform's poses, ``FrameTask`` objects made by ``frames_of`` or
    ``load_frames``, with distinct indices. ``fmt`` is one of the writers'
    formats, or several (a sequence of them, or one string of names separated
    by commas): each frame is written in each per-frame one, in the order given
    (``formats``), and ``fmt`` keeps one name, or the tuple of several; a
    whole-run format (semantic-kitti, rosbag) holds every frame of the folder.
    ``coordinates`` is "world" or "sensor". ``source`` describes the scene for
    people (it goes into ``dataset.json``). ``rerun``: also a Rerun recording
    there; ``kitti_labels``: the SemanticKITTI labels, as ``OutputSettings`` takes them
    ("semantic-kitti" by label name, the default; "korvex"; a table file or a table), kept as
    the table they give (None for korvex's numbers); ``bag``: how the ROS 2 bag is written (it
    changes the bag only, never the frames); ``rerun_every``, ``rerun_points``: the recording
    holds the frames whose index is a multiple of ``rerun_every``, each with at most
    ``rerun_points`` points; ``pictures_every``: a bird's-eye view and a range image of every so
    many frames (frames 0, N, 2N, ...) beside the frame files, drawn by the workers (0: none).
    """

    scene: Scene
    sensor: Sensor
    frames: Sequence[FrameTask]
    out: Path
    fmt: str | Sequence[str] = "ply"
    coordinates: Coordinates = "world"
    pcd_binary: bool = True
    source: str = ""
    rerun: str | os.PathLike[str] | None = None
    kitti_labels: KittiLabels = "semantic-kitti"
    bag: BagSettings = field(default_factory=BagSettings)
    rerun_every: int = 1
    rerun_points: int | None = None
    pictures_every: int = 0

    def __post_init__(self) -> None:
        object.__setattr__(self, "out", Path(self.out))
        object.__setattr__(self, "frames", tuple(self.frames))
        formats = dataset_formats(self.fmt)
        object.__setattr__(self, "fmt", formats[0] if len(formats) == 1 else formats)
        if self.coordinates not in ("world", "sensor"):
            raise ToolsError(f"coordinates must be 'world' or 'sensor', not {self.coordinates!r}")
        indices = [task.index for task in self.frames]
        if len(set(indices)) != len(indices):
            raise ToolsError("two frames of the job have the same index")
        check_dataset_sensor(self.sensor)
        if "semantic-kitti" in self.formats and not (
            self.kitti_labels is None or isinstance(self.kitti_labels, Mapping)
        ):
            # Every worker labels its frames by the one table, which the job's record holds.
            table = kitti_label_table(self.kitti_labels, scene_label_names(self.scene))
            object.__setattr__(self, "kitti_labels", table)
        if self.rerun is not None:
            check_recording(self.rerun, self.rerun_every, self.rerun_points)
        if isinstance(self.pictures_every, bool) or not isinstance(self.pictures_every, int):
            raise ToolsError("pictures_every must be a whole number")
        if self.pictures_every < 0:
            raise ToolsError("pictures_every must not be negative")

    @property
    def formats(self) -> tuple[str, ...]:
        """The formats each frame is written in, in the job's order."""
        return (self.fmt,) if isinstance(self.fmt, str) else tuple(self.fmt)

    def output_settings(self, classification: Mapping[int, int] | None = None) -> OutputSettings:
        """How the job's frames are written (``classification``: LAS's label -> ASPRS class)."""
        return OutputSettings(
            str(self.out),
            self.formats,
            self.coordinates,
            self.pcd_binary,
            classification,
            self.kitti_labels,
            None if self.rerun is None else str(self.rerun),
            self.bag,
            self.rerun_every,
            self.rerun_points,
        )

    def frame_files(self, index: int) -> list[str]:
        """The names of frame ``index``'s files in the output folder (see ``FrameOutput``)."""
        return FrameOutput(self.output_settings(), assembled=True).frame_files(index)


def check_dataset_sensor(sensor: Sensor) -> None:
    """Refuse a sensor whose frames a dataset job cannot scan as ``korvex-scan`` would.

    Motion distortion fires each ray from the platform's pose at its own time along a trajectory;
    a job's frame is one platform pose (and may come from a list of poses, with no trajectory).
    """
    if sensor.realism.motion is not None:
        raise ToolsError(
            "a dataset job cannot apply motion distortion (the sensor's `motion` setting): its "
            "frames are single platform poses; leave `motion` out, or scan with korvex-scan"
        )


def dataset_formats(fmt: str | Iterable[str]) -> tuple[str, ...]:
    """The formats named by ``fmt`` (a name, names separated by commas, or a sequence of
    either), lower-case, in the order given, each once."""
    values = [fmt] if isinstance(fmt, str) else fmt
    wanted: list[str] = []
    try:
        for value in values:
            wanted += [name.strip().lower() for name in value.split(",") if name.strip()]
    except (TypeError, AttributeError):
        raise ToolsError(
            f"a format is a name such as 'ply' or a list of names, not {fmt!r}"
        ) from None
    known = (*FORMATS, *RUN_FORMATS)
    for name in wanted:
        if name not in known:
            raise ToolsError(f"unknown format {name!r} (known: {', '.join(known)})")
    if not wanted:
        raise ToolsError(f"a dataset job needs a point cloud format (known: {', '.join(known)})")
    return tuple(dict.fromkeys(wanted))


@dataclass
class DatasetReport:
    """How a run went: frames in the job, found complete, scanned now, and failed (index -> reason);
    ``others``: complete frames of earlier runs that the job does not have, listed still."""

    total: int
    skipped: int
    scanned: int
    failed: dict[int, str]
    manifest: Path
    names: dict[int, str]
    stats: dict[str, Any] = field(default_factory=dict)
    # Complete frames of earlier runs in the folder that are not frames of this job (kept listed).
    others: int = 0
    # label -> points written, over the frames scanned in this run
    kept: dict[int, int] = field(default_factory=dict)


# ---------------------------------------------------------------- the job record


def scene_digest(scene: Scene) -> str:
    """SHA-256 of what decides a scene's scan results: mesh, objects, triangle classes and rules."""
    digest = hashlib.sha256()
    for array in (scene.vertices, scene.indices, scene.prim_obj_ids):
        digest.update(np.ascontiguousarray(array).tobytes())
    classes = scene.prim_class_ids
    digest.update(b"-" if classes is None else np.ascontiguousarray(classes).tobytes())
    digest.update(
        json.dumps([scene.semantics, scene.rules], sort_keys=True, default=str).encode("utf-8")
    )
    return digest.hexdigest()


def describe_sensor(sensor: Sensor) -> dict[str, Any]:
    """The sensor's model and settings as plain JSON values."""
    described: dict[str, Any] = {"model": type(sensor).__name__}
    # Every sensor model is a dataclass; the base class, which mypy sees here, is not.
    for item in dataclasses.fields(sensor):  # type: ignore[arg-type]
        value = getattr(sensor, item.name)
        if isinstance(value, Realism):
            if value.is_off:
                continue  # a sensor without realism settings is described as it always was
            value = value.describe()
        elif isinstance(value, Pose):
            value = value.matrix.tolist()
        elif isinstance(value, tuple):
            if not value:
                continue  # a table left out (no channel offsets) is described as it always was
            value = list(value)
        described[item.name] = value
    return described


def job_record(job: DatasetJob, names: Mapping[int, str]) -> dict[str, Any]:
    return {
        "scene": job.source,
        "triangles": job.scene.triangle_count,
        "scene_digest": scene_digest(job.scene),
        "sensor": describe_sensor(job.sensor),
        # One name as always, so that folders of earlier runs resume; a list for several.
        "format": job.fmt if isinstance(job.fmt, str) else list(job.fmt),
        "coordinates": job.coordinates,
        "pcd_ascii": "pcd" in job.formats and not job.pcd_binary,
        "labels": {str(k): v for k, v in sorted(names.items())},
        # Only for a job of SemanticKITTI scans, so that other jobs' records stay as they were.
        **(
            {"kitti_labels": _kitti_table(job.kitti_labels)}
            if "semantic-kitti" in job.formats
            else {}
        ),
    }


def _kitti_table(table: KittiLabels) -> dict[str, int] | None:
    if not isinstance(table, Mapping):
        return None
    return {str(k): int(v) for k, v in sorted(table.items())}


def _check_or_write_record(out: Path, record: dict[str, Any]) -> None:
    path = out / JOB_FILE
    if path.exists():
        try:
            earlier = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as exc:
            raise file_error(path, f"cannot read the record of the earlier run: {exc}") from None
        # Through JSON, so that tuples and lists (and float spellings) compare alike.
        now = json.loads(json.dumps(record))
        for key, what in JOB_KEYS.items():
            if _comparable(key, earlier.get(key)) != _comparable(key, now.get(key)):
                raise ToolsError(
                    f"{out} holds frames of another job: a different {what}; "
                    "write to another folder"
                )
    with atomic_file(path) as stream:
        stream.write((json.dumps(record, indent=2) + "\n").encode("utf-8"))


def _comparable(key: str, value: Any) -> Any:
    """A record's value as it is compared: the same formats in another order are the same job."""
    if key == "format" and isinstance(value, (str, list)):
        return sorted([value] if isinstance(value, str) else value)
    return value


@contextlib.contextmanager
def _folder_lock(out: Path) -> Iterator[None]:
    handle = os.open(out / LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise file_error(out, "another dataset job is writing this folder") from None
        yield
    finally:
        os.close(handle)


def _earlier_rows(job: DatasetJob) -> tuple[dict[int, dict[str, Any]], dict[int, dict[str, Any]]]:
    """Rows of earlier runs whose files are all there: those of this job's frames at the same
    pose and time (complete, not scanned again), and those of frames this job does not have.

    The second kind stays in the manifest: a run with fewer frames, or other ones, lists every
    complete frame of the folder, so that no file there goes unlisted. Both kinds list their
    files in the order of this job's formats. (The record's check has made sure the formats are
    this job's; a frame's points part is there or not with the Rerun recording.)
    """
    wanted = {task.index: task for task in job.frames}
    complete, others = {}, {}
    for row in read_manifest(job.out):
        files = job.frame_files(row["frame"])
        if not all(_complete(job.out / name) for name in files):
            continue
        row = {**row, "file": files[0], "files": files}
        task = wanted.get(row["frame"])
        if task is None:
            others[row["frame"]] = row
            continue
        pose = sensor_pose(task, job.sensor).matrix.reshape(-1)
        if np.allclose(row["pose"], pose, rtol=0.0, atol=1e-9) and np.isclose(
            row["time"], task.time
        ):
            complete[task.index] = row
    return complete, others


def _complete(path: Path) -> bool:
    return path.is_file() and path.stat().st_size > 0


# ---------------------------------------------------------------- running


def scene_label_names(scene: Scene) -> dict[int, str]:
    """Label names of the scene with its rules, from a Lidar without triangles (cheap to build)."""
    return label_names(scene.tables_lidar(), scene.class_names, scene.rules)


ProgressCallback = Callable[[int, int, "FrameResult | None"], None]
WorkersCallback = Callable[[int], None]


def run_dataset(
    job: DatasetJob,
    backend: str = "local",
    workers: int | None = None,
    cpus_per_worker: int = 1,
    address: str | None = None,
    retries: int = 3,
    on_progress: ProgressCallback | None = None,
    on_workers: WorkersCallback | None = None,
) -> DatasetReport:
    """Scan the job's frames that are not complete yet; returns how it went.

    ``backend``: "local" (a process pool on this machine) or "ray" (actors on
    the Ray cluster at ``address``, or on a local Ray instance). ``workers``:
    processes or actors (default: as many as the CPUs allow), each pinned to
    ``cpus_per_worker`` CPUs. A frame that fails, or is lost with its worker,
    is tried again up to ``retries`` more times; frames that still fail are in
    the report's ``failed``. ``on_progress(done, total, result)`` is called in
    this process once before scanning (``result`` None, ``done`` the frames
    already complete) and after each frame; ``on_workers(count)`` whenever the
    number of workers up and taking frames changes. Raises ToolsError for bad input;
    an exception from ``on_progress`` (or Ctrl-C) stops the run, leaving
    complete files and a manifest of them.
    """
    if isinstance(workers, int) and workers < 1:
        raise ToolsError("the number of workers must be at least 1")
    if cpus_per_worker < 1:
        raise ToolsError("the CPUs per worker must be at least 1")
    if retries < 0:
        raise ToolsError("the number of retries must not be negative")
    check_backend(backend, address)
    names = scene_label_names(job.scene)
    check_worker_start(job.scene, job.sensor)
    out = job.out
    out.mkdir(parents=True, exist_ok=True)
    # LAS classes by label name, as korvex-scan writes them by default.
    output = FrameOutput(job.output_settings(asprs_classes(names)), names, assembled=True)
    with _folder_lock(out):
        output.begin()
        try:
            report = _run_held(
                job,
                output,
                names,
                backend,
                workers,
                cpus_per_worker,
                address,
                retries,
                on_progress,
                on_workers,
            )
        except BaseException:
            output.abort()
            raise
    return report


def _run_held(
    job: DatasetJob,
    output: FrameOutput,
    names: dict[int, str],
    backend: str,
    workers: int | None,
    cpus_per_worker: int,
    address: str | None,
    retries: int,
    on_progress: ProgressCallback | None,
    on_workers: WorkersCallback | None,
) -> DatasetReport:
    """The run of a job in its folder, held; the whole-run outputs are built once every frame of
    the job is complete, from every frame the manifest lists."""
    out = job.out
    _check_or_write_record(out, job_record(job, names))
    kept, others = _earlier_rows(job)
    journal = Journal(out, [*kept.values(), *others.values()])
    report = DatasetReport(
        len(job.frames), len(kept), 0, {}, journal.path, names, others=len(others)
    )
    try:
        if on_progress is not None:
            on_progress(len(kept), len(job.frames), None)
        todo = [task for task in job.frames if task.index not in kept]
        if todo:
            _scan(
                job,
                output.settings,
                todo,
                report,
                journal,
                backend,
                workers,
                cpus_per_worker,
                address,
                retries,
                on_progress,
                on_workers,
            )
    finally:
        report.manifest = journal.close()
        output.remove_abandoned([task.index for task in job.frames], LOST_WRITE_WAIT)
        for folder in output.folders():
            if folder.is_dir():
                remove_stale_parts(folder)
    if report.failed:
        output.abort()  # the whole-run outputs of the last complete run stay
    else:
        output.end([_run_frame(row) for row in journal.sorted_rows()], report.scanned > 0)
    return report


def _run_frame(row: dict[str, Any]) -> RunFrame:
    matrix = np.reshape(np.asarray(row["pose"], dtype=np.float64), (4, 4))
    return RunFrame(int(row["frame"]), Pose.from_matrix(matrix), float(row["time"]))


def _scan(
    job: DatasetJob,
    output: OutputSettings,
    todo: list[FrameTask],
    report: DatasetReport,
    journal: Journal,
    backend_name: str,
    workers: int | None,
    cpus_per_worker: int,
    address: str | None,
    retries: int,
    on_progress: ProgressCallback | None,
    on_workers: WorkersCallback | None,
) -> None:
    settings = WorkerSettings(job.sensor, output, job.pictures_every)
    # Ctrl-C and SIGTERM are taken at the backends' polls alone: raised inside a pool's own
    # locking, they would leave its shutdown waiting for ever.
    with deferred_signals():
        backend = make_backend(
            backend_name, job.scene, settings, workers, cpus_per_worker, retries, address, len(todo)
        )
        try:
            _scan_all(todo, report, journal, backend, retries, job.out, on_progress, on_workers)
        finally:
            backend.close()


def _scan_all(
    todo: list[FrameTask],
    report: DatasetReport,
    journal: Journal,
    backend: Backend,
    retries: int,
    out: Path,
    on_progress: ProgressCallback | None,
    on_workers: WorkersCallback | None,
) -> None:
    queue = list(reversed(todo))
    attempts: dict[int, int] = {}
    running = 0
    while queue or backend.in_flight:
        while queue and backend.has_room():
            backend.submit(queue.pop())
        if on_workers is not None and backend.running != running:
            running = backend.running
            on_workers(running)
        finished = backend.wait()
        if finished is None:  # a worker came up: room for frames
            continue
        task, outcome = finished
        if isinstance(outcome, FrameResult):
            outcome = _seen_here(out, outcome)
        if isinstance(outcome, FrameResult):
            journal.append(outcome.row)
            add_stats(report.stats, outcome.stats)
            for label, points in outcome.row["label_counts"].items():
                report.kept[int(label)] = report.kept.get(int(label), 0) + int(points)
            report.scanned += 1
            if on_progress is not None:
                on_progress(report.skipped + report.scanned, report.total, outcome)
            continue
        attempts[task.index] = attempts.get(task.index, 0) + 1
        if attempts[task.index] > retries:
            report.failed[task.index] = _reason(outcome)
        else:
            queue.append(task)


def _seen_here(out: Path, result: FrameResult) -> FrameResult | ToolsError:
    """The result of a frame whose files the driver sees, or why it does not."""
    for name in result.row["files"]:
        if not _visible(out / name):
            return ToolsError(
                f"{name} was written on {result.host} but is not in {out} here: "
                "the output folder must be one that every node of the cluster shares"
            )
    return result


def _visible(path: Path, wait: float = 2.0) -> bool:
    """Whether ``path`` is a file here; a shared file system may show a new name a little late."""
    deadline = time.monotonic() + wait
    while not path.is_file():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def _reason(error: BaseException) -> str:
    return (
        f"{type(error).__name__}: {one_line(error)}" if str(error).strip() else type(error).__name__
    )
