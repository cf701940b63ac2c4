"""The worker side of a dataset job: one korvex.Lidar per process, built once, scanning frame after
frame.

A worker process pins itself (every thread it has) to the CPUs it was given
before it builds its Lidar, whose pool has one thread per CPU of the
process's affinity mask. Which
CPUs: the first ones of the node that no other worker holds. A worker holds a
CPU by an exclusive ``flock`` on a small file per CPU in the temporary folder;
the kernel drops the lock when the process ends, however it ends, so a
restarted worker gets its CPUs back and nothing is ever left claimed.

Nothing here imports Ray: the Ray actor is this module's ``FrameWorker``
wrapped by ``ray.remote`` in ``backends``.
"""

from __future__ import annotations

import fcntl
import multiprocessing
import multiprocessing.connection
import os
import signal
import socket
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from ..geometry.poses import Pose
from ..output.frame_output import FrameOutput, OutputSettings, frame_stem
from ..output.frame_pictures import pictures_due, write_frame_pictures
from ..output.labels import label_names
from ..scene.scene import Scene
from ..sensing.results import hit_points
from ..sensing.scanning import scan_context, scan_frame
from ..sensing.sensors import Sensor
from .startup import WorkerStartError

# Open lock files of the CPUs this process holds; closing one would release its CPU.
_HELD_CPU_LOCKS: list[int] = []


def cpu_lock_folder() -> Path:
    return Path(tempfile.gettempdir()) / "korvex-cpus"


def pin_to_cpus(count: int) -> list[int]:
    """Restrict this process to ``count`` of its allowed CPUs and return them, sorted.

    Free CPUs (no other worker holds their lock) come first; when too few are
    free the rest are shared with other workers. ``count`` is clamped to
    1..(allowed CPUs). A process pins once: a second call returns what it holds.
    """
    current = sorted(os.sched_getaffinity(0))
    if _HELD_CPU_LOCKS:
        return current
    count = max(1, min(int(count), len(current)))
    chosen = _lock_free_cpus(current, count)
    chosen += [cpu for cpu in current if cpu not in chosen][: count - len(chosen)]
    _pin_every_thread(chosen)
    return sorted(chosen)


def _pin_every_thread(cpus: list[int]) -> None:
    """Pin the threads this process already has (a library's pool), then the calling one.

    An affinity belongs to a thread, and a new thread takes its creator's: the
    Lidar's pool, started later from this thread, lands on ``cpus`` too.
    """
    try:
        threads = [int(name) for name in os.listdir("/proc/self/task")]
    except OSError:
        threads = []
    for thread in threads:
        try:
            os.sched_setaffinity(thread, cpus)
        except OSError:  # a thread that has ended meanwhile
            continue
    os.sched_setaffinity(0, cpus)


def _lock_free_cpus(allowed: list[int], count: int) -> list[int]:
    folder = cpu_lock_folder()
    try:
        folder.mkdir(mode=0o777, exist_ok=True)
    except OSError:
        return []
    chosen: list[int] = []
    for cpu in allowed:
        if len(chosen) == count:
            break
        try:
            handle = os.open(folder / f"cpu{cpu}.lock", os.O_RDWR | os.O_CREAT, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(handle)
            continue
        _HELD_CPU_LOCKS.append(handle)
        chosen.append(cpu)
    return chosen


@dataclass(frozen=True)
class FrameTask:
    """A frame of a job: index, sequence (trajectory or pose list), time, the platform's pose."""

    index: int
    sequence: int
    time: float
    platform: Pose

    @property
    def stem(self) -> str:
        return frame_stem(self.index)


@dataclass(frozen=True)
class WorkerSettings:
    """What every worker of a job needs besides the scene: the sensor and how to write a frame;
    ``pictures_every``: the pictures of every so many frames beside its files (0: none)."""

    sensor: Sensor
    output: OutputSettings
    pictures_every: int = 0


@dataclass
class FrameResult:
    """A written frame: its manifest row, who scanned it on which CPUs, the Lidar's counters."""

    row: dict[str, Any]
    pid: int
    host: str
    cpus: list[int] = field(default_factory=list)
    stats: dict[str, Any] = field(default_factory=dict)


def manifest_row(
    task: FrameTask, sensor: Sensor, files: list[str], labels: np.ndarray
) -> dict[str, Any]:
    """The manifest row of a frame whose ``files`` (one per format) hold points with ``labels``."""
    values, counts = np.unique(np.asarray(labels, dtype=np.int64), return_counts=True)
    return {
        "frame": int(task.index),
        "sequence": int(task.sequence),
        "time": float(task.time),
        "pose": [float(v) for v in sensor_pose(task, sensor).matrix.reshape(-1)],
        "file": files[0],
        "files": list(files),
        "hits": len(labels),
        "label_counts": {int(v): int(c) for v, c in zip(values.tolist(), counts.tolist())},
    }


def sensor_pose(task: FrameTask, sensor: Sensor) -> Pose:
    """The sensor's pose in the world at a frame: the platform's pose, then the mounting."""
    return sensor.world_pose(task.platform)


class FrameWorker:
    """A Lidar of the job's scene here, pinned to ``cpus`` CPUs; scans and writes frames."""

    def __init__(self, scene: Scene, settings: WorkerSettings, cpus: int = 1) -> None:
        self.cpus = pin_to_cpus(cpus)
        self.settings = settings
        self.lidar = scene.make_lidar()
        # The reflectivity of each label and the instance of each object, for every frame.
        self.context = scan_context(self.lidar, settings.sensor, scene)
        self.host = socket.gethostname()
        # The driver holds the folder and builds the whole-run outputs from the frames' parts.
        self.output = FrameOutput(settings.output, assembled=True)
        self.names = (
            label_names(self.lidar, scene.class_names, scene.rules)
            if settings.pictures_every
            else {}
        )

    def scan(self, task: FrameTask) -> FrameResult:
        """Scan a frame, write its files (each complete or absent under its name), return its row.

        The frame is cast and written as ``korvex-scan`` does it for the same sensor: with its
        realism settings and per-point fields; the frame's index draws its own noise.
        """
        settings = self.settings
        frame = scan_frame(
            self.lidar,
            settings.sensor,
            task.platform,
            settings.output.coordinates,
            time=task.time,
            index=task.index,
            context=self.context,
        )
        names = self.output.write(frame)
        if pictures_due(task.index, settings.pictures_every):
            # Beside the frame's files, and no part of them: a resumed job keeps what it has.
            write_frame_pictures(
                Path(settings.output.out),
                frame,
                settings.sensor,
                self.names,
                settings.output.coordinates,
            )
        row = manifest_row(task, settings.sensor, names, hit_points(frame.rows).label)
        return FrameResult(row, os.getpid(), self.host, self.cpus, self.lidar.get_and_reset_stats())


# The local backend's worker processes: one FrameWorker each, built by the pool's initializer,
# or why it could not be built.
_LOCAL_WORKER: FrameWorker | None = None
_START_FAILURE: WorkerStartError | None = None


def init_local_worker(scene: Scene, settings: WorkerSettings, cpus: int) -> None:
    global _LOCAL_WORKER, _START_FAILURE
    # Ctrl-C in a terminal, and SIGTERM from `timeout` or a scheduler, reach the whole process
    # group; the driver alone decides what stops, and it shuts the pool down.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    end_with_parent()
    try:
        _LOCAL_WORKER = FrameWorker(scene, settings, cpus)
    except Exception as exc:
        # A failing initializer would break the pool as a dead worker does: every frame sent here
        # fails with the reason instead, which the driver ends the job with.
        _START_FAILURE = WorkerStartError.of(exc)


def end_with_parent() -> None:
    """End this process as soon as the process that started it ends, however that ends.

    A pool worker waits for its next frame on a queue whose write end it holds itself, and it
    holds the fork server's liveness pipe: a driver killed by SIGKILL would leave the workers,
    the fork server and the resource tracker running for ever (the last two end once the
    workers have). The parent keeps one end of a pipe for each child it starts (multiprocessing's
    parent sentinel): the pipe reads as closed once the parent is gone, whatever ended it.
    """
    parent = multiprocessing.parent_process()
    if parent is None:
        return
    threading.Thread(
        target=_exit_when_closed, args=(parent.sentinel,), name="korvex-parent-watch", daemon=True
    ).start()


def _exit_when_closed(sentinel: int) -> None:
    multiprocessing.connection.wait([sentinel])
    # A frame being written is left as a temporary file, which the next run removes.
    os._exit(1)


def scan_local(task: FrameTask) -> FrameResult:
    if _START_FAILURE is not None:
        raise _START_FAILURE
    if _LOCAL_WORKER is None:
        raise RuntimeError("this process has no dataset worker")
    return _LOCAL_WORKER.scan(task)
