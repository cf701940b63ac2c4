"""A ROS 2 bag of a run, written through rosbags (pure Python, no ROS install needed).

Per frame: a sensor_msgs/msg/PointCloud2 on ``/points`` and the sensor's
pose as a tf2_msgs/msg/TFMessage on ``/tf`` (``map`` -> ``lidar``). The cloud
holds one packed little-endian record per hit: x, y, z (float32), the
per-point fields present (intensity float32, ring uint16, time float32 in
seconds from the message stamp, azimuth and range float32, return_number and
num_returns uint8), object and label (uint32) and instance (int32); intensity
is multiplied by ``intensity_scale`` (255 gives the 0-255 of common
spinning-sensor drivers). World points are in ``map``, sensor-frame points in
``lidar``; the ``/tf`` pose is ``map`` -> ``lidar`` either way. Every stamp (the
headers' and the bag's own) is ``start_time`` (seconds since the epoch,
default 0) plus the frame's time, in whole nanoseconds. The storage is sqlite3
or mcap; the metadata is version 8, or 5, the version ROS 2 Humble writes.
"""

from __future__ import annotations

import contextlib
import errno
import math
import os
import shutil
import sqlite3
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import OutputError, ToolsError
from .._files import held_part, write_error
from ..geometry.poses import Pose
from ..sensing.scanning import Coordinates, ScanFrame
from .hits import as_records, frame_hits, known_fields, point_columns

WORLD_FRAME = "map"
SENSOR_FRAME = "lidar"
POINTS_TOPIC = "/points"
TF_TOPIC = "/tf"
STORAGES = ("sqlite3", "mcap")
# Metadata versions: 8 as rosbags writes it, and 5 (the one ROS 2 Humble writes and reads).
VERSIONS = (8, 5)
# builtin_interfaces/msg/Time holds its seconds in an int32.
LAST_STAMP_SECOND = 2**31 - 1
# sensor_msgs/msg/PointField datatypes
_DATATYPES = {"uint8": 2, "uint16": 4, "int32": 5, "uint32": 6, "float32": 7, "float64": 8}
# What metadata version 8 has that version 5 does not.
_NEWER_THAN_5 = ("custom_data", "ros_distro")


@dataclass(frozen=True)
class BagSettings:
    """How a run's bag is written (see the module's docstring): ``start_time`` in seconds since
    the epoch (a Decimal keeps every nanosecond of it), ``intensity_scale``, ``storage`` (one of
    ``STORAGES``) and the metadata ``version`` (one of ``VERSIONS``). Raises ToolsError for a
    value out of range."""

    start_time: float | Decimal = 0
    intensity_scale: float = 1.0
    storage: str = "sqlite3"
    version: int = 8

    def __post_init__(self) -> None:
        start = self.start_time
        if not (isinstance(start, (int, float, Decimal)) and 0 <= start <= LAST_STAMP_SECOND):
            shown = format(start, "f") if isinstance(start, Decimal) else start
            raise ToolsError(
                f"the bag's start time is seconds since the epoch from 0 to "
                f"{LAST_STAMP_SECOND}, not {shown}"
            )
        scale = self.intensity_scale
        if not (isinstance(scale, (int, float)) and math.isfinite(scale) and scale > 0):
            raise ToolsError(f"the bag's intensity scale must be above 0, not {scale}")
        if self.storage not in STORAGES:
            raise ToolsError(
                f"the bag's storage is one of {', '.join(STORAGES)}, not {self.storage!r}"
            )
        if self.version not in VERSIONS:
            raise ToolsError(
                f"the bag's metadata version is one of {', '.join(map(str, VERSIONS))}, "
                f"not {self.version!r}"
            )

    @property
    def start_ns(self) -> int:
        """``start_time`` in whole nanoseconds."""
        return round(Fraction(self.start_time) * 10**9)

    def record(self) -> dict[str, Any]:
        """The settings as JSON values, to tell whether a bag was written with them."""
        return {
            "start_ns": self.start_ns,
            "intensity_scale": self.intensity_scale,
            "storage": self.storage,
            "version": self.version,
        }


class RosbagWriter:
    """Writes a run's frames into a new ROS 2 bag folder at ``path``.

    The bag is built under a temporary name beside ``path`` and renamed into
    place by ``close``, so ``path`` never holds half a bag; an earlier bag
    at ``path`` is replaced, anything else there is refused. Used as a context manager it closes
    on success
    and discards the partial bag on an error. Frames are ScanFrames (or
    anything with index, time, sensor_pose, rows and optionally fields).
    ``start_time``, ``intensity_scale``, ``storage`` and ``version`` are the
    ``BagSettings``. A write that fails (a full disk) raises OutputError naming
    ``path``.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        frame: Coordinates = "world",
        start_time: float | Decimal = 0.0,
        *,
        intensity_scale: float = 1.0,
        storage: str = "sqlite3",
        version: int = 8,
    ) -> None:
        from rosbags.rosbag2 import StoragePlugin, Writer
        from rosbags.typesys import Stores, get_typestore

        if frame not in ("world", "sensor"):
            raise ToolsError(f"frame must be 'world' or 'sensor', not {frame!r}")
        self.settings = BagSettings(start_time, intensity_scale, storage, version)
        self.path = Path(path)
        _check_replaceable(self.path)
        self.frame = frame
        self._start_ns = self.settings.start_ns
        self.typestore = get_typestore(Stores.ROS2_HUMBLE)
        plugin = StoragePlugin.MCAP if storage == "mcap" else StoragePlugin.SQLITE3
        # The bag's folder is staged in a folder of its own, locked while this writer lives.
        self._staging, self._lock = held_part(self.path, folder=True)
        try:
            with self._writing():
                self._writer = Writer(
                    self._staging / self.path.name, version=8, storage_plugin=plugin
                )
                self._writer.open()
                self._points = self._writer.add_connection(
                    POINTS_TOPIC, "sensor_msgs/msg/PointCloud2", typestore=self.typestore
                )
                self._tf = self._writer.add_connection(
                    TF_TOPIC, "tf2_msgs/msg/TFMessage", typestore=self.typestore
                )
        except BaseException:
            self._discard_staging()
            raise

    def add(self, scan_frame: ScanFrame) -> int:
        """Write one frame's cloud and pose; returns the number of points written."""
        stamp_ns = self._start_ns + round(float(scan_frame.time) * 1e9)
        if not 0 <= stamp_ns < (LAST_STAMP_SECOND + 1) * 10**9:
            raise OutputError(
                f"{self.path}: frame {scan_frame.index}'s stamp is {stamp_ns / 1e9:.9f} s, "
                f"outside the 0 to {LAST_STAMP_SECOND} s a stamp holds"
            )
        hits = frame_hits(scan_frame.rows, known_fields(scan_frame))
        columns = [
            (name, self._as_written(name, values))
            for name, values in point_columns(hits, str(self.path), unsigned_labels=True)
        ]
        cloud = self._cloud(
            columns, stamp_ns, WORLD_FRAME if self.frame == "world" else SENSOR_FRAME
        )
        transform = self._serialize(self._transform(scan_frame.sensor_pose, stamp_ns))
        with self._writing():
            self._writer.write(self._points, stamp_ns, self._serialize(cloud))
            self._writer.write(self._tf, stamp_ns, transform)
        return len(hits)

    def close(self) -> None:
        """Finish the bag and move it to ``path``; on failure the partial bag is dropped."""
        try:
            with self._writing():
                self._writer.close()
                if self.settings.version == 5:
                    _as_version_5(self._staging / self.path.name)
                _check_replaceable(self.path)
                if self.path.exists():
                    shutil.rmtree(self.path)
                os.replace(self._staging / self.path.name, self.path)
        except BaseException:
            self.abort()
            raise
        self._discard_staging()

    def abort(self) -> None:
        """Drop the partial bag."""
        with contextlib.suppress(Exception):
            self._writer.close()
        self._discard_staging()

    @contextlib.contextmanager
    def _writing(self) -> Iterator[None]:
        """Failures of the bag's storage as OutputError naming ``path``, never the staging."""
        try:
            yield
        except (OSError, sqlite3.Error) as exc:
            reason: BaseException = exc
            if isinstance(exc, sqlite3.Error) and exc.sqlite_errorcode == sqlite3.SQLITE_FULL:
                # "database or disk is full": the disk, since the database has no size limit.
                reason = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            raise write_error(self.path, reason) from exc

    def _discard_staging(self) -> None:
        shutil.rmtree(self._staging, ignore_errors=True)
        if self._lock >= 0:
            os.close(self._lock)
            self._lock = -1

    def __enter__(self) -> RosbagWriter:
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()

    def _as_written(self, name: str, values: np.ndarray) -> np.ndarray:
        """A column as the cloud holds it: time in float32, intensity scaled (float32)."""
        if name == "time":
            return values.astype(np.float32)
        if name == "intensity" and self.settings.intensity_scale != 1:
            return (values * np.float32(self.settings.intensity_scale)).astype(np.float32)
        return values

    def _serialize(self, message: Any) -> bytes:
        return bytes(self.typestore.serialize_cdr(message, message.__msgtype__))

    def _header(self, stamp_ns: int, frame_id: str) -> Any:
        types = self.typestore.types
        stamp = types["builtin_interfaces/msg/Time"](
            sec=stamp_ns // 10**9, nanosec=stamp_ns % 10**9
        )
        return types["std_msgs/msg/Header"](stamp=stamp, frame_id=frame_id)

    def _cloud(self, columns: list[tuple[str, np.ndarray]], stamp_ns: int, frame_id: str) -> Any:
        types = self.typestore.types
        records = as_records(columns)
        layout: Mapping[str, tuple[Any, ...]] = records.dtype.fields or {}
        point_fields = [
            types["sensor_msgs/msg/PointField"](
                name=name,
                offset=layout[name][1],
                datatype=_DATATYPES[values.dtype.name],
                count=1,
            )
            for name, values in columns
        ]
        return types["sensor_msgs/msg/PointCloud2"](
            header=self._header(stamp_ns, frame_id),
            height=1,
            width=len(records),
            fields=point_fields,
            is_bigendian=False,
            point_step=records.dtype.itemsize,
            row_step=records.dtype.itemsize * len(records),
            data=np.frombuffer(records.tobytes(), dtype=np.uint8),
            is_dense=True,
        )

    def _transform(self, pose: Pose, stamp_ns: int) -> Any:
        types = self.typestore.types
        w, x, y, z = pose.quaternion
        transform = types["geometry_msgs/msg/Transform"](
            translation=types["geometry_msgs/msg/Vector3"](
                **dict(zip("xyz", (float(v) for v in pose.position)))
            ),
            rotation=types["geometry_msgs/msg/Quaternion"](
                x=float(x), y=float(y), z=float(z), w=float(w)
            ),
        )
        stamped = types["geometry_msgs/msg/TransformStamped"](
            header=self._header(stamp_ns, WORLD_FRAME),
            child_frame_id=SENSOR_FRAME,
            transform=transform,
        )
        return types["tf2_msgs/msg/TFMessage"](transforms=[stamped])


def _as_version_5(bag: Path) -> None:
    """Rewrite a closed version 8 bag's metadata as version 5: without the fields that later
    versions added (custom data, the distribution, the topics' type hashes). An sqlite3 bag keeps
    a copy of its metadata in the database, which changes alike."""
    import yaml

    path = bag / "metadata.yaml"
    metadata = yaml.safe_load(path.read_text(encoding="utf-8"))
    information = metadata["rosbag2_bagfile_information"]
    information["version"] = 5
    for key in _NEWER_THAN_5:
        information.pop(key, None)
    for topic in information["topics_with_message_count"]:
        topic["topic_metadata"].pop("type_description_hash", None)
    if information["storage_identifier"] == "sqlite3":
        text = yaml.safe_dump(information, sort_keys=False).strip()
        for name in information["relative_file_paths"]:
            with contextlib.closing(sqlite3.connect(bag / name)) as database, database:
                database.execute("UPDATE metadata SET metadata_version = 5, metadata = ?", (text,))
    part = path.with_name(path.name + ".tmp")
    part.write_text(yaml.safe_dump(metadata, sort_keys=False), encoding="utf-8")
    os.replace(part, path)


def _check_replaceable(path: Path) -> None:
    """Refuse to replace anything at ``path`` but an earlier bag (a folder with a metadata.yaml)."""
    if path.exists() and not (path.is_dir() and (path / "metadata.yaml").is_file()):
        raise OutputError(f"{path}: exists and is not a ROS 2 bag; not replacing it")
