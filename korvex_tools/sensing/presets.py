"""Named sensor layouts, described only by their numbers.

Each spinning preset gives its channel count, vertical FOV (lower, upper
degrees), azimuth resolution, rotation rate and maximum range:

- ``spin-16``: 16 channels evenly over -15..15 degrees (2 degree steps), 0.2 degrees, 100 m
- ``spin-32``: 32 channels evenly over -25..15 degrees, 0.2 degrees, 200 m
- ``spin-64``: 64 channels in two blocks of 32, the upper from +2 down to
  -8.33 degrees in 1/3 degree steps, the lower from -8.83 down to -24.33 in
  1/2 degree steps; 0.17 degrees at 10 Hz (2118 columns a turn), 120 m
- ``spin-128``: 128 channels evenly over -25..15 degrees, 0.2 degrees, 200 m
- ``grid-120x25``: a 480 x 100 grid over 120 x 25 degrees, 150 m
- ``rosette-70``: a non-repetitive rosette of 20 000 points a frame over a
  70 degree circle, 10 frames a second, 200 m
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from .._errors import SensorFileError
from .rosette import RosetteSensor
from .sensors import GridSensor, Sensor, SpinningSensor


def _spinning(
    channels: int, lower: float, upper: float, resolution: float, max_range: float
) -> Callable[[], Sensor]:
    def make() -> Sensor:
        return SpinningSensor.from_fov(
            channels,
            (lower, upper),
            azimuth_resolution_deg=resolution,
            rotation_hz=10.0,
            max_range=max_range,
        )

    return make


def two_block_64() -> Sensor:
    """64 channels in two blocks of 32 with different spacing, channel 0 the lowest."""
    upper = 2.0 - np.arange(32) / 3.0
    lower = -8.0 - 5.0 / 6.0 - np.arange(32) * 0.5
    elevations = np.sort(np.concatenate([upper, lower]))
    return SpinningSensor(
        elevations_deg=tuple(elevations),
        azimuth_resolution_deg=0.17,
        rotation_hz=10.0,
        max_range=120.0,
    )


PRESETS: dict[str, Callable[[], Sensor]] = {
    "spin-16": _spinning(16, -15.0, 15.0, 0.2, 100.0),
    "spin-32": _spinning(32, -25.0, 15.0, 0.2, 200.0),
    "spin-64": two_block_64,
    "spin-128": _spinning(128, -25.0, 15.0, 0.2, 200.0),
    "grid-120x25": lambda: GridSensor(
        columns=480, rows=100, horizontal_fov_deg=120.0, vertical_fov_deg=25.0, max_range=150.0
    ),
    "rosette-70": lambda: RosetteSensor(
        points=20_000, fov_deg=70.0, frame_time=0.1, max_range=200.0
    ),
}


def preset(name: str) -> Sensor:
    """A new sensor of the named layout; an unknown name raises SensorFileError listing the
    presets."""
    try:
        return PRESETS[name]()
    except KeyError:
        known = ", ".join(PRESETS)
        raise SensorFileError(f"unknown sensor preset {name!r} (known: {known})") from None
