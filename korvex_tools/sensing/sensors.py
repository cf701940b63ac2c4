"""Sensor models: where the rays of one frame start and where they point.

Sensor frame: x forward, y left, z up. Azimuth is measured from +x towards +y,
elevation from the x-y plane towards +z, both in degrees. Every direction is a
unit vector, so a hit's ray parameter is its distance from the sensor.

Each sensor has a mounting ``pose`` on its platform; ``rays(platform_pose)``
puts the rays into the world with ``platform_pose @ pose``. A sensor's
``realism`` settings (intensity, noise, beam divergence, motion, fields) are
all off by default.

What a sensor computes from its settings alone (directions, firing times,
channels) is computed once and kept, read-only, on the sensor.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._errors import SensorFileError, ToolsError
from ..geometry.poses import Pose, as_pose
from ._checks import figure, within
from .frame_memory import check_frame_memory
from .realism import Realism

# The physical range of each setting (docs/sensor-realism.md lists them all). A point's ring is
# 16-bit: at most 65,536 channels, or rows of a grid.
MAX_CHANNELS = 2**16
RING_BITS = "a point's ring is 16-bit"
AZIMUTH_RESOLUTION = (0.001, 360.0)  # degrees: 360,000 columns a turn at the finest
ROTATION_HZ = (0.01, 1000.0)
FRAME_TIME = (1e-6, 3600.0)  # seconds
MAX_RANGE = (0.001, 1e6)  # metres


def unit_directions(azimuth_deg: np.ndarray, elevation_deg: np.ndarray) -> np.ndarray:
    """(R, 3) float32 C-contiguous unit vectors for R azimuth/elevation pairs in degrees."""
    az = np.radians(np.asarray(azimuth_deg, dtype=np.float64))
    el = np.radians(np.asarray(elevation_deg, dtype=np.float64))
    cos_el = np.cos(el)
    dirs = np.stack([cos_el * np.cos(az), cos_el * np.sin(az), np.sin(el)], axis=-1)
    return np.ascontiguousarray(dirs, dtype=np.float32)


def _positive(value: float, what: str) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError, OverflowError):
        raise SensorFileError(f"{what} must be a positive number, not {value!r}") from None
    if isinstance(value, bool) or not (np.isfinite(number) and number > 0):
        raise SensorFileError(f"{what} must be a positive number, not {value!r}")
    return number


def _channel_count(value: int, what: str, key: str = "", maximum: int | None = None) -> int:
    """A whole number of at least 1 and, when given, at most ``maximum`` (file key ``key``)."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise SensorFileError(f"{what} must be a whole number of at least 1")
    if maximum is not None and value > maximum:
        raise SensorFileError(
            f"`{key}` must be at most {figure(maximum)} ({RING_BITS}), not {value!r}"
        )
    return int(value)


class Sensor:
    """What every sensor model offers; subclasses fill ``angles``, ``image_shape`` and
    ``ray_times``."""

    pose: Pose
    max_range: float
    frame_time: float
    realism: Realism

    def angles(self) -> tuple[np.ndarray, np.ndarray]:
        """Two (R,) float64 arrays: azimuth and elevation in degrees, in ray order."""
        raise NotImplementedError

    @property
    def image_shape(self) -> tuple[int, int]:
        """(rows, columns) of the range image; rows * columns == rays_per_frame."""
        raise NotImplementedError

    def image_index(self) -> np.ndarray:
        """(rows, columns) int64: the ray index shown at each pixel, row 0 the highest."""
        raise NotImplementedError

    def ray_times(self) -> np.ndarray:
        """(R,) float64 seconds from the start of the frame at which each ray fires."""
        raise NotImplementedError

    def rings(self) -> np.ndarray:
        """(R,) uint16 channel of each ray, 0 the lowest elevation."""
        return self.cached("rings", lambda: np.zeros(self.rays_per_frame, dtype=np.uint16))

    @property
    def rays_per_frame(self) -> int:
        rows, cols = self.image_shape
        return rows * cols

    def cached(self, key: Any, compute: Callable[[], np.ndarray]) -> np.ndarray:
        """``compute()`` the first time ``key`` is asked for, the same read-only array after."""
        cache = self.__dict__.get("_cache")
        if cache is None:
            cache = {}
            object.__setattr__(self, "_cache", cache)
        if key not in cache:
            value = compute()
            value.flags.writeable = False
            cache[key] = value
        return cache[key]

    def __getstate__(self) -> dict[str, Any]:
        # What is kept is worked out again where the sensor is unpickled.
        return {k: v for k, v in self.__dict__.items() if k != "_cache"}

    def directions(self) -> np.ndarray:
        """(R, 3) float32 C-contiguous unit directions in the sensor frame (read-only)."""
        return self.cached("directions", lambda: unit_directions(*self.angles()))

    def frame_directions(self, index: int) -> np.ndarray:
        """The directions of frame ``index``: the same every frame unless the pattern moves."""
        return self.directions()

    def ray_azimuths(self) -> np.ndarray:
        """(R,) float32 azimuth of each ray in degrees."""
        return self.cached("azimuths", lambda: self.angles()[0].astype(np.float32))

    def frame_azimuths(self, index: int) -> np.ndarray:
        """The azimuths of frame ``index``'s rays: the same every frame unless the pattern moves."""
        return self.ray_azimuths()

    def firing_times(self) -> tuple[np.ndarray, np.ndarray]:
        """The distinct firing times of a frame, sorted, and the (R,) index of each ray's."""
        times = self.cached("firing", lambda: np.unique(self.ray_times()))
        index = self.cached("firing-index", lambda: np.searchsorted(times, self.ray_times()))
        return times, index

    def world_pose(self, platform_pose: Pose | np.ndarray | None = None) -> Pose:
        """The sensor's pose in the world: platform pose, then the mounting pose."""
        return as_pose(platform_pose) @ self.pose

    def rays(self, platform_pose: Pose | np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
        """origins and dirs, each (R, 3) float32 C-contiguous, in the world frame.

        All origins are the sensor's position; dirs are unit vectors, the sensor's directions
        turned in float32 exactly as ``scan`` turns them.
        """
        pose = self.world_pose(platform_pose)
        rotation = pose.rotation.astype(np.float32)
        local = self.directions()
        dirs = (
            local[:, 0:1] * rotation[:, 0]
            + local[:, 1:2] * rotation[:, 1]
            + local[:, 2:3] * rotation[:, 2]
        )
        origins = np.empty_like(dirs)
        origins[:] = pose.position.astype(np.float32)
        return origins, np.ascontiguousarray(dirs)

    def to_image(self, per_ray: np.ndarray) -> np.ndarray:
        """(rows, columns, ...) view of (R, ...) per-ray values, row 0 the highest elevation."""
        per_ray = np.asarray(per_ray)
        if per_ray.shape[0] != self.rays_per_frame:
            raise ToolsError(
                f"expected {self.rays_per_frame} values, one per ray, got {per_ray.shape[0]}"
            )
        return per_ray.take(self.image_index(), axis=0)

    def _set_positive(
        self,
        name: str,
        what: str,
        key: str = "",
        bounds: tuple[float, float] | None = None,
        unit: str = "",
    ) -> float:
        """Store field ``name`` as a positive float, within ``bounds`` when they are given (the
        file's ``key`` names it then); frozen models validate once, here."""
        number = _positive(getattr(self, name), what)
        if bounds is not None:
            within(number, key, *bounds, unit, getattr(self, name))
        object.__setattr__(self, name, number)
        return number

    # The settings that give a frame its rays, as a sensor file names them.
    _RAY_KEYS = ""

    def _check_realism(self) -> None:
        """The realism settings against the sensor's, and the memory of the whole frame."""
        if not isinstance(self.realism, Realism):
            raise SensorFileError("a sensor's realism settings must be a Realism")
        noise = self.realism.noise
        if (
            noise is not None
            and noise.range_loss_start is not None
            and noise.range_loss_start >= self.max_range
        ):
            raise SensorFileError(
                f"`noise.range_loss_start` ({noise.range_loss_start:g} m) must lie "
                f"below the maximum range ({self.max_range:g} m)"
            )
        check_frame_memory(self.rays_per_frame, self.realism, self._RAY_KEYS)

    def with_pose(self, pose: Pose | np.ndarray) -> Sensor:
        """A copy of this sensor mounted at ``pose`` (a Pose or a 4x4 matrix)."""
        # Every sensor model is a frozen dataclass; the base class, which mypy sees here, is not.
        return dataclasses.replace(self, pose=as_pose(pose))  # type: ignore[type-var]

    def with_realism(self, realism: Realism) -> Sensor:
        """A copy of this sensor with other realism settings."""
        return dataclasses.replace(self, realism=realism)  # type: ignore[type-var]


@dataclass(frozen=True)
class SpinningSensor(Sensor):
    """A rotating multi-channel sensor.

    Channel c fires at ``elevations_deg[c]``. One frame sweeps the horizontal
    FOV, centred on +x, from its left edge (+y side) clockwise in steps of
    ``azimuth_resolution_deg``; at each step every channel fires once, so ray
    ``k * channels + c`` is column k, channel c. A full 360 degree sweep has
    round(360 / resolution) columns and takes one turn, ``1 / rotation_hz``
    seconds, whether or not the resolution divides the turn exactly (0.17
    degrees at 10 Hz: 2118 columns); a partial one includes both edges and
    takes its share of a turn. Frames start every ``frame_time`` seconds (one
    turn when not given).

    Channel tables as datasheets give them: ``azimuth_offsets_deg`` (one per
    channel, added to the column's azimuth) and ``firing_offsets_s`` (one per
    channel, seconds after the column's start), both none by default.
    """

    elevations_deg: tuple[float, ...]
    horizontal_fov_deg: float = 360.0
    azimuth_resolution_deg: float = 0.2
    rotation_hz: float = 10.0
    frame_time: float = 0.0
    max_range: float = 100.0
    pose: Pose = field(default_factory=Pose.identity)
    azimuth_offsets_deg: tuple[float, ...] = ()
    firing_offsets_s: tuple[float, ...] = ()
    realism: Realism = field(default_factory=Realism)

    _RAY_KEYS = "`channels` or `elevations`, and `azimuth_resolution`"

    def __post_init__(self) -> None:
        try:
            elevations = tuple(
                float(e) for e in np.asarray(self.elevations_deg, dtype=np.float64).reshape(-1)
            )
        except OverflowError:
            raise SensorFileError(
                "channel elevations must lie between -90 and 90 degrees"
            ) from None
        if not elevations:
            raise SensorFileError("a spinning sensor needs at least one channel")
        if len(elevations) > MAX_CHANNELS:
            raise SensorFileError(
                f"`elevations` has {len(elevations):,} values; a sensor has at most "
                f"{MAX_CHANNELS:,} channels ({RING_BITS})"
            )
        if not all(np.isfinite(e) and -90.0 <= e <= 90.0 for e in elevations):
            raise SensorFileError("channel elevations must lie between -90 and 90 degrees")
        object.__setattr__(self, "elevations_deg", elevations)
        self._set_positive("horizontal_fov_deg", "the horizontal FOV")
        if self.horizontal_fov_deg > 360.0:
            raise SensorFileError("the horizontal FOV must not exceed 360 degrees")
        self._set_positive(
            "azimuth_resolution_deg",
            "the azimuth resolution",
            "azimuth_resolution",
            AZIMUTH_RESOLUTION,
            " degrees",
        )
        self._set_positive("rotation_hz", "the rotation rate", "rotation_hz", ROTATION_HZ, " Hz")
        self._set_positive("max_range", "the maximum range", "max_range", MAX_RANGE, " m")
        self._set_channel_table("azimuth_offsets_deg", "azimuth offsets", limit=180.0)
        self._set_channel_table("firing_offsets_s", "firing offsets", limit=None)
        if self.frame_time in (0, 0.0, None):
            object.__setattr__(self, "frame_time", 1.0 / self.rotation_hz)
        frame_time = self._set_positive(
            "frame_time", "the frame time", "frame_time", FRAME_TIME, " s"
        )
        if frame_time < self.sweep_time * (1 - 1e-9):
            raise SensorFileError(
                f"the frame time {frame_time:g} s is shorter than one sweep ({self.sweep_time:g} s)"
            )
        self._check_firing_in_frame()
        object.__setattr__(self, "pose", as_pose(self.pose))
        self._check_realism()

    def _check_firing_in_frame(self) -> None:
        """Every ray fires before its frame ends; a firing offset is seconds after its column's
        start, so the last column's rays are the ones to check."""
        if not self.firing_offsets_s:
            return
        last = (self.columns - 1) * self.column_time + max(self.firing_offsets_s)
        if last >= self.frame_time:
            raise SensorFileError(
                f"`firing_offsets` fire rays until {last:.6g} s, after the end of the "
                f"{self.frame_time:g} s frame (firing offsets are in seconds)"
            )

    def _set_channel_table(self, name: str, what: str, limit: float | None) -> None:
        values = getattr(self, name)
        try:
            table = tuple(float(v) for v in np.asarray(values, dtype=np.float64).reshape(-1))
        except (TypeError, ValueError):
            raise SensorFileError(f"the {what} must be numbers, one per channel") from None
        except OverflowError:
            raise SensorFileError(f"the {what} must be finite numbers") from None
        if table and len(table) != len(self.elevations_deg):
            raise SensorFileError(
                f"the {what} have {len(table)} values for {len(self.elevations_deg)} channels"
            )
        if not all(np.isfinite(v) for v in table):
            raise SensorFileError(f"the {what} must be finite numbers")
        if limit is not None and any(abs(v) > limit for v in table):
            raise SensorFileError(f"the {what} must lie between -{limit:g} and {limit:g} degrees")
        if limit is None and any(v < 0 for v in table):
            raise SensorFileError(f"the {what} must not be negative")
        object.__setattr__(self, name, table)

    @classmethod
    def from_fov(
        cls, channels: int, vertical_fov_deg: Sequence[float], **settings: Any
    ) -> SpinningSensor:
        """Evenly spaced channels from the lower to the upper vertical FOV edge (both included).

        Channel 0 is the lowest; a single channel sits at the middle of the FOV.
        """
        channels = _channel_count(channels, "the channel count", "channels", MAX_CHANNELS)
        lower, upper = _fov_pair(vertical_fov_deg)
        if channels == 1:
            elevations = np.array([(lower + upper) / 2.0])
        else:
            elevations = np.linspace(lower, upper, channels)
        return cls(elevations_deg=tuple(elevations), **settings)

    @property
    def channels(self) -> int:
        return len(self.elevations_deg)

    @property
    def full_turn(self) -> bool:
        return bool(np.isclose(self.horizontal_fov_deg, 360.0))

    @property
    def columns(self) -> int:
        if self.full_turn:
            return max(1, int(round(360.0 / self.azimuth_resolution_deg)))
        return int(np.floor(self.horizontal_fov_deg / self.azimuth_resolution_deg + 1e-9)) + 1

    @property
    def column_time(self) -> float:
        """Seconds from one column to the next."""
        if self.full_turn:
            return 1.0 / (self.rotation_hz * self.columns)
        return self.azimuth_resolution_deg / (360.0 * self.rotation_hz)

    @property
    def sweep_time(self) -> float:
        """Seconds from the first column to the end of the last one."""
        return self.columns * self.column_time

    @property
    def image_shape(self) -> tuple[int, int]:
        return self.channels, self.columns

    def column_azimuths(self) -> np.ndarray:
        """(columns,) float64 azimuths in degrees, from the left edge clockwise."""
        return self.horizontal_fov_deg / 2.0 - np.arange(self.columns) * self.azimuth_resolution_deg

    def angles(self) -> tuple[np.ndarray, np.ndarray]:
        az = np.repeat(self.column_azimuths(), self.channels)
        if self.azimuth_offsets_deg:
            az = az + np.tile(np.asarray(self.azimuth_offsets_deg), self.columns)
        el = np.tile(np.asarray(self.elevations_deg), self.columns)
        return az, el

    def image_index(self) -> np.ndarray:
        top_first = np.argsort(-np.asarray(self.elevations_deg), kind="stable")
        return np.arange(self.columns)[None, :] * self.channels + top_first[:, None]

    def ray_times(self) -> np.ndarray:
        def compute() -> np.ndarray:
            times = np.repeat(np.arange(self.columns) * self.column_time, self.channels)
            if self.firing_offsets_s:
                times = times + np.tile(np.asarray(self.firing_offsets_s), self.columns)
            return times

        return self.cached("ray_times", compute)

    def rings(self) -> np.ndarray:
        def compute() -> np.ndarray:
            order = np.argsort(np.asarray(self.elevations_deg), kind="stable")
            ring = np.empty(self.channels, dtype=np.uint16)
            ring[order] = np.arange(self.channels)
            return np.tile(ring, self.columns)

        return self.cached("rings", compute)


@dataclass(frozen=True)
class GridSensor(Sensor):
    """A solid-state sensor firing a rectangular grid of rays at once.

    ``rows`` x ``columns`` rays spread evenly over the horizontal and vertical
    FOV, centred on +x (edges included). Rays are in row-major order: ray
    ``i * columns + j`` is row i (row 0 the highest), column j (column 0 the left edge).
    """

    columns: int
    rows: int
    horizontal_fov_deg: float = 120.0
    vertical_fov_deg: float = 25.0
    frame_time: float = 0.1
    max_range: float = 100.0
    pose: Pose = field(default_factory=Pose.identity)
    realism: Realism = field(default_factory=Realism)

    _RAY_KEYS = "`columns` x `rows`"

    def __post_init__(self) -> None:
        object.__setattr__(self, "columns", _channel_count(self.columns, "the column count"))
        object.__setattr__(self, "rows", _channel_count(self.rows, "the row count"))
        if self._set_positive("horizontal_fov_deg", "the horizontal FOV") >= 180.0:
            raise SensorFileError("the horizontal FOV of a grid sensor must be below 180 degrees")
        if self._set_positive("vertical_fov_deg", "the vertical FOV") >= 180.0:
            raise SensorFileError("the vertical FOV of a grid sensor must be below 180 degrees")
        self._set_positive("frame_time", "the frame time", "frame_time", FRAME_TIME, " s")
        self._set_positive("max_range", "the maximum range", "max_range", MAX_RANGE, " m")
        object.__setattr__(self, "pose", as_pose(self.pose))
        self._check_realism()
        # After the frame's memory, which tells more about a grid too large in both directions.
        _channel_count(self.rows, "the row count", "rows", MAX_CHANNELS)

    @property
    def image_shape(self) -> tuple[int, int]:
        return int(self.rows), int(self.columns)

    def angles(self) -> tuple[np.ndarray, np.ndarray]:
        az = _centred_span(self.horizontal_fov_deg, self.columns)
        el = _centred_span(self.vertical_fov_deg, self.rows)
        el_grid, az_grid = np.meshgrid(el, az, indexing="ij")
        return az_grid.reshape(-1), el_grid.reshape(-1)

    def image_index(self) -> np.ndarray:
        return np.arange(self.rays_per_frame).reshape(self.image_shape)

    def ray_times(self) -> np.ndarray:
        return self.cached("ray_times", lambda: np.zeros(self.rays_per_frame))

    def rings(self) -> np.ndarray:
        """Row r of the grid is ring rows - 1 - r: ring 0 is the lowest row."""
        return self.cached(
            "rings",
            lambda: np.repeat(np.arange(self.rows - 1, -1, -1, dtype=np.uint16), self.columns),
        )


def _centred_span(fov_deg: float, count: int) -> np.ndarray:
    """(count,) float64 angles from +fov/2 down to -fov/2; a single one at 0."""
    if count == 1:
        return np.zeros(1)
    return np.linspace(fov_deg / 2.0, -fov_deg / 2.0, count)


def _fov_pair(vertical_fov_deg: Sequence[float]) -> tuple[float, float]:
    try:
        lower, upper = (float(v) for v in vertical_fov_deg)
    except (TypeError, ValueError):
        raise SensorFileError("a vertical FOV is two angles: lower and upper, in degrees") from None
    except OverflowError:
        raise SensorFileError("a vertical FOV needs -90 <= lower < upper <= 90 degrees") from None
    if not (-90.0 <= lower < upper <= 90.0):
        raise SensorFileError("a vertical FOV needs -90 <= lower < upper <= 90 degrees")
    return lower, upper
