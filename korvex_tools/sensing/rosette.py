"""A solid-state sensor with a non-repetitive rosette pattern.

Two wedge prisms turning at ``prism_hz`` (two rates, of opposite sign for counter-rotation) deflect
one beam; its angular offset at time t, in degrees, is

    (fov / 4) * (exp(2 pi i f1 t) + exp(2 pi i f2 t))

with the real part as azimuth and the imaginary part as elevation, so it stays within a circle of
diameter ``fov``. ``points`` pulses are fired evenly over each frame, and frame k continues the
pattern where frame k - 1 ended: with rates of irrational ratio no frame repeats another, and the
circle fills in as frames accumulate.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .._errors import SensorFileError
from ..geometry.poses import Pose, as_pose
from ._checks import figure
from .realism import Realism
from .sensors import FRAME_TIME, MAX_RANGE, Sensor, unit_directions

# Wedge prisms turn at some hundreds of turns a second. Up to this rate the pattern's phase, rate
# times time in float64, stays within a millionth of a turn over a day of frames.
MAX_PRISM_HZ = 10_000.0


@dataclass(frozen=True)
class RosetteSensor(Sensor):
    points: int = 20_000
    fov_deg: float = 70.0
    prism_hz: tuple[float, float] = (97.0, -61.8)
    frame_time: float = 0.1
    max_range: float = 200.0
    pose: Pose = field(default_factory=Pose.identity)
    realism: Realism = field(default_factory=Realism)

    _RAY_KEYS = "`points`"

    def __post_init__(self) -> None:
        if (
            isinstance(self.points, bool)
            or not isinstance(self.points, (int, np.integer))
            or self.points < 1
        ):
            raise SensorFileError("the point count must be a whole number of at least 1")
        object.__setattr__(self, "points", int(self.points))
        if self._set_positive("fov_deg", "the FOV") >= 180.0:
            raise SensorFileError("the FOV of a rosette sensor must be below 180 degrees")
        try:
            rates = tuple(float(r) for r in self.prism_hz)
        except (TypeError, ValueError, OverflowError):
            raise SensorFileError("the prism rates are two numbers in Hz") from None
        if len(rates) != 2 or not all(np.isfinite(rates)) or rates[0] == rates[1]:
            raise SensorFileError("the prism rates are two different finite numbers in Hz")
        if any(abs(rate) > MAX_PRISM_HZ for rate in rates):
            limit = figure(MAX_PRISM_HZ)
            raise SensorFileError(
                f"`prism_hz` must lie between -{limit} and {limit} Hz, not {list(self.prism_hz)!r}"
            )
        object.__setattr__(self, "prism_hz", rates)
        self._set_positive("frame_time", "the frame time", "frame_time", FRAME_TIME, " s")
        self._set_positive("max_range", "the maximum range", "max_range", MAX_RANGE, " m")
        object.__setattr__(self, "pose", as_pose(self.pose))
        self._check_realism()

    @property
    def image_shape(self) -> tuple[int, int]:
        return 1, self.points

    def image_index(self) -> np.ndarray:
        return np.arange(self.points).reshape(1, -1)

    def ray_times(self) -> np.ndarray:
        return self.cached(
            "ray_times", lambda: np.arange(self.points) * (self.frame_time / self.points)
        )

    def frame_angles(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """(R,) azimuth and elevation in degrees of frame ``index``'s pulses."""
        t = (index * self.points + np.arange(self.points)) * (self.frame_time / self.points)
        f1, f2 = self.prism_hz
        offset = (self.fov_deg / 4.0) * (np.exp(2j * np.pi * f1 * t) + np.exp(2j * np.pi * f2 * t))
        return offset.real, offset.imag

    def angles(self) -> tuple[np.ndarray, np.ndarray]:
        return self.frame_angles(0)

    def frame_azimuths(self, index: int) -> np.ndarray:
        if index == 0:
            return self.ray_azimuths()
        return self.frame_angles(index)[0].astype(np.float32)

    def frame_directions(self, index: int) -> np.ndarray:
        if index == 0:
            return self.directions()
        directions = unit_directions(*self.frame_angles(index))
        directions.flags.writeable = False
        return directions
