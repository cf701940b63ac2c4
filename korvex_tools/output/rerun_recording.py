"""A recording of a run for the Rerun viewer (extra ``viewer``: pip install korvex[viewer]).

Entities, in a +Z-up world:
- ``world``: the label names and colours (an annotation context; labels are class ids);
- ``world/sensor``: the sensor's pose per frame;
- ``world/points``: the hits of each frame, coloured by label (``world/sensor/points`` for points
  in the sensor's frame, so the pose places them);
- ``world/trajectory``: the path of the sensor over the run.
Timelines: ``frame`` (the frame index) and ``time`` (the frame's start, seconds).

A recording may hold a part of the run, to stay small: the frames whose index is a multiple of
``every``, each with at most ``points`` of its hits, taken at even steps through the frame's hits
in their order (a sensor's rays come channel by channel, or column by column, so the steps spread
over the whole field of view; the same frame always gives the same points). The trajectory holds
every frame's position.
"""

from __future__ import annotations

import contextlib
import os
import select
import threading
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import ToolsError
from .._files import give_plain_mode, held_part, write_error
from ..sensing.scanning import Coordinates, ScanFrame
from .hits import frame_hits, known_fields
from .labels import label_colours

APPLICATION_ID = "korvex"
SUFFIX = ".rrd"
# Rerun class ids are uint16; a negative label (unclassified) is shown as this one.
UNCLASSIFIED_CLASS = 65535


def class_ids(labels: np.ndarray) -> np.ndarray:
    """Labels as Rerun class ids: 0..65534 as they are, anything else as UNCLASSIFIED_CLASS."""
    return np.where(
        (labels >= 0) & (labels < UNCLASSIFIED_CLASS), labels, UNCLASSIFIED_CLASS
    ).astype(np.uint16)


def check_recording(
    path: str | os.PathLike[str], every: int = 1, points: int | None = None
) -> None:
    """Refuse, making nothing, a recording that ``RerunRecording`` would refuse: a path whose
    suffix is not .rrd, ``every`` or ``points`` below 1, or no rerun-sdk package to write it
    with. Raises ToolsError, one line naming ``path``."""
    _rerun_module(path, every, points)


def _rerun_module(path: str | os.PathLike[str], every: int, points: int | None) -> Any:
    if Path(path).suffix.lower() != SUFFIX:
        raise ToolsError(
            f"{path}: a Rerun recording is a {SUFFIX} file; give a name ending in {SUFFIX}"
        )
    counts = {"every": every} if points is None else {"every": every, "points": points}
    for name, value in counts.items():
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ToolsError(f"{path}: {name} must be a whole number of 1 or more, not {value!r}")
    try:
        import rerun
    except ImportError:
        raise ToolsError(
            f"{path}: writing a Rerun recording needs the rerun-sdk package "
            "(pip install korvex[viewer])"
        ) from None
    return rerun


def even_selection(count: int, points: int | None) -> np.ndarray | slice:
    """Which of ``count`` hits a frame of at most ``points`` keeps: all of them (a slice), or
    ``points`` indices at even steps through them, the first hit always among them."""
    if points is None or count <= points:
        return slice(None)
    return (np.arange(points, dtype=np.int64) * count) // points


class RerunRecording:
    """Writes a run's frames into a Rerun recording file (.rrd) at ``path``.

    The file is written under a temporary name beside ``path`` and renamed by
    ``close``, with the mode any other file gets (the umask's); as a context
    manager it closes on success and discards the partial file on an error.
    ``names`` maps labels to the names shown. ``every`` and ``points`` make the
    recording smaller (see the module's docstring). A path that is no .rrd
    file is refused. A write that fails (a full disk) raises OutputError
    naming ``path``, from ``add`` or ``close``.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        names: Mapping[int, str] | None = None,
        frame: Coordinates = "world",
        every: int = 1,
        points: int | None = None,
    ) -> None:
        rr = _rerun_module(path, every, points)
        if frame not in ("world", "sensor"):
            raise ToolsError(f"frame must be 'world' or 'sensor', not {frame!r}")
        self.path = Path(path)
        self.frame = frame
        self.every = every
        self.points = points
        self._rr = rr
        self._positions: list[np.ndarray] = []
        # Locked while this writer lives, so that no other run takes it for stale.
        self._temporary, handle = held_part(self.path)
        try:
            give_plain_mode(handle)
            self._file = _PipeToFile(handle)
        except BaseException:
            os.close(handle)
            os.unlink(self._temporary)
            raise
        try:
            self._stream = rr.RecordingStream(APPLICATION_ID)
            self._stream.save(self._file.sink)
            self._stream.log("world", rr.ViewCoordinates.RIGHT_HAND_Z_UP, static=True)
            self._stream.log("world", _annotations(rr, names or {}), static=True)
        except BaseException:
            self.abort()
            raise

    def records(self, index: int) -> bool:
        """Whether frame ``index``'s pose and points go into the recording (see ``every``)."""
        return index % self.every == 0

    def add(self, scan_frame: ScanFrame) -> int:
        """Log one frame's sensor pose and points; returns the number of points logged.

        A frame that the recording does not record (``records``) adds only its position to the
        trajectory, and its rows are not read."""
        pose = scan_frame.sensor_pose
        if not self.records(int(scan_frame.index)):
            self._positions.append(np.asarray(pose.position, dtype=np.float32))
            return 0
        rr = self._rr
        hits = frame_hits(scan_frame.rows, known_fields(scan_frame))
        kept = even_selection(len(hits), self.points)
        xyz, labels = hits.xyz[kept], hits.label[kept]
        w, x, y, z = pose.quaternion
        self._stream.set_time("frame", sequence=int(scan_frame.index))
        self._stream.set_time("time", duration=float(scan_frame.time))
        self._stream.log(
            "world/sensor",
            rr.Transform3D(translation=pose.position, quaternion=rr.Quaternion(xyzw=[x, y, z, w])),
        )
        points = "world/points" if self.frame == "world" else "world/sensor/points"
        colours = np.rint(label_colours(labels) * 255).astype(np.uint8)
        self._stream.log(points, rr.Points3D(xyz, colors=colours, class_ids=class_ids(labels)))
        self._positions.append(np.asarray(pose.position, dtype=np.float32))
        if self._file.failure is not None:
            raise write_error(self.path, self._file.failure)
        return len(xyz)

    def close(self) -> None:
        """Log the trajectory, finish the file and move it to ``path``; on failure the partial
        recording is dropped."""
        try:
            if self._positions:
                self._stream.log(
                    "world/trajectory",
                    self._rr.LineStrips3D([np.stack(self._positions)]),
                    static=True,
                )
            self._stream.flush()
            self._stream.disconnect()
            try:
                self._file.finish()
                os.replace(self._temporary, self.path)
            except OSError as exc:
                raise write_error(self.path, exc) from exc
        except BaseException:
            self.abort()
            raise

    def abort(self) -> None:
        """Drop the partial recording."""
        with contextlib.suppress(Exception):
            if hasattr(self, "_stream"):
                self._stream.disconnect()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self._temporary)
        with contextlib.suppress(OSError):
            self._file.finish()

    def __enter__(self) -> RerunRecording:
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()


class _PipeToFile:
    """A pipe that a thread copies into a file (the open descriptor ``handle``, which holds the
    file's lock): the recording's own file writer writes into the pipe, so that a failed write
    of the file is this module's to see. Rerun's writer, given the file itself, logged lines of
    its own on stderr on a full disk, and its flush then waited for ever."""

    # How long the copy waits for more, once the recording is finished, before it takes the
    # pipe for drained without seeing its end: a process forked meanwhile holds the pipe open.
    _AFTER_FINISH = 1.0

    def __init__(self, handle: int) -> None:
        self.failure: OSError | None = None
        self._read, self._write = os.pipe()
        self._finished = threading.Event()
        self._file = os.fdopen(handle, "wb")
        self._thread = threading.Thread(target=self._copy, name="korvex-rrd-copy", daemon=True)
        self._thread.start()

    @property
    def sink(self) -> str:
        """A path that opens the pipe's writing end."""
        return f"/proc/self/fd/{self._write}"

    def _copy(self) -> None:
        # Reads to the end even after a failed write, so that the recording's writer never
        # blocks on a full pipe.
        poll = select.poll()
        poll.register(self._read, select.POLLIN)
        try:
            while True:
                finished = self._finished.is_set()
                if not poll.poll(self._AFTER_FINISH * 1000 if finished else 100):
                    if finished:
                        return
                    continue
                chunk = os.read(self._read, 1 << 20)
                if not chunk:
                    return
                if self.failure is None:
                    try:
                        self._file.write(chunk)
                    except OSError as exc:
                        self.failure = exc
        finally:
            os.close(self._read)

    def finish(self) -> None:
        """Once the recording is disconnected (its writer has put everything into the pipe):
        wait until the copy is in the file and close it; raises the first OSError of the
        writes. Later calls do nothing."""
        if self._write >= 0:
            os.close(self._write)
            self._write = -1
        self._finished.set()
        self._thread.join()
        if self._file.closed:
            return
        try:
            if self.failure is not None:
                raise self.failure
            self._file.flush()
            os.fsync(self._file.fileno())
        finally:
            with contextlib.suppress(OSError):
                self._file.close()


def _annotations(rr: Any, names: Mapping[int, str]) -> Any:
    entries = []
    for label, name in sorted(names.items()):
        colour = tuple(int(round(c * 255)) for c in label_colours(np.array([label]))[0])
        entries.append((int(class_ids(np.array([label]))[0]), str(name), colour))
    return rr.AnnotationContext(entries)
