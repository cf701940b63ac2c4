"""Named sensor layouts, described only by their numbers.

Each spinning preset gives its channel count, vertical FOV (lower, upper
degrees), azimuth resolution, rotation rate and maximum range; the channels
are evenly spaced over the vertical FOV.
"""

from __future__ import annotations

from collections.abc import Callable

from .._errors import ToolsError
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


PRESETS: dict[str, Callable[[], Sensor]] = {
    "spin-16": _spinning(16, -15.0, 15.0, 0.2, 100.0),
    "spin-32": _spinning(32, -25.0, 15.0, 0.2, 200.0),
    "spin-64": _spinning(64, -24.8, 2.0, 0.18, 120.0),
    "spin-128": _spinning(128, -25.0, 15.0, 0.2, 200.0),
    "grid-120x25": lambda: GridSensor(
        columns=480, rows=100, horizontal_fov_deg=120.0, vertical_fov_deg=25.0, max_range=150.0
    ),
}


def preset(name: str) -> Sensor:
    """A new sensor of the named layout; an unknown name raises ToolsError listing the presets."""
    try:
        return PRESETS[name]()
    except KeyError:
        known = ", ".join(PRESETS)
        raise ToolsError(f"unknown sensor preset {name!r} (known: {known})") from None
