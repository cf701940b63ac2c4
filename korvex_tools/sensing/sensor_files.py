"""Sensor files (JSON or YAML) and the one name-or-file lookup the command line uses.

A sensor file holds one mapping. Either ``preset: NAME`` with optional
overrides, or ``type: spinning`` / ``type: grid`` with the model's settings::

    type: spinning
    channels: 32              # with vertical_fov, or give `elevations: [...]`
    vertical_fov: [-25, 15]
    horizontal_fov: 360
    azimuth_resolution: 0.2
    rotation_hz: 10
    frame_time: 0.1           # optional, one turn by default
    max_range: 120
    pose:                     # optional mounting pose on the platform
      position: [0, 0, 1.8]
      quaternion: [1, 0, 0, 0]   # w, x, y, z; or `matrix: 4x4 rows`

    type: grid
    columns: 480
    rows: 100
    horizontal_fov: 120
    vertical_fov: 25
    frame_time: 0.1
    max_range: 150
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .._errors import ToolsError, naming_file
from .._files import read_structured_file
from ..geometry.poses import Pose
from .presets import PRESETS, preset
from .sensors import GridSensor, Sensor, SpinningSensor

# File key -> model field, for keys that map one to one.
_SPINNING_KEYS = {
    "horizontal_fov": "horizontal_fov_deg",
    "azimuth_resolution": "azimuth_resolution_deg",
    "rotation_hz": "rotation_hz",
    "frame_time": "frame_time",
    "max_range": "max_range",
}
_GRID_KEYS = {
    "columns": "columns",
    "rows": "rows",
    "horizontal_fov": "horizontal_fov_deg",
    "vertical_fov": "vertical_fov_deg",
    "frame_time": "frame_time",
    "max_range": "max_range",
}


def load_sensor(path: str | os.PathLike[str]) -> Sensor:
    """The sensor described by a JSON or YAML sensor file; a bad file raises ToolsError."""
    with naming_file(path):
        return sensor_from_mapping(read_structured_file(path))


def sensor_by_name_or_file(value: str) -> Sensor:
    """A preset when ``value`` names one, otherwise the sensor file at that path."""
    if value in PRESETS:
        return preset(value)
    if Path(value).suffix.lower() in {".json", ".yaml", ".yml"} or Path(value).exists():
        return load_sensor(value)
    return preset(value)


def sensor_from_mapping(content: Any) -> Sensor:
    """The sensor of a parsed sensor file (see the module docstring)."""
    if not isinstance(content, Mapping):
        raise ToolsError("a sensor file must hold a mapping of settings")
    settings = dict(content)
    pose = pose_from_mapping(settings.pop("pose")) if "pose" in settings else None
    if "preset" in settings:
        sensor = _preset_with_overrides(settings)
    else:
        kind = settings.pop("type", None)
        if kind == "spinning":
            sensor = _spinning(settings)
        elif kind == "grid":
            sensor = _grid(settings)
        else:
            raise ToolsError("a sensor file needs `type: spinning`, `type: grid` or `preset: NAME`")
    return sensor.with_pose(pose) if pose is not None else sensor


def pose_from_mapping(content: Any) -> Pose:
    """A pose from ``{matrix: 4x4}`` or ``{position: [x, y, z], quaternion: [w, x, y, z]}``."""
    if not isinstance(content, Mapping):
        raise ToolsError("a pose must be a mapping with `matrix`, or `position` and `quaternion`")
    _refuse_unknown(content, {"matrix", "position", "quaternion"}, "pose")
    if "matrix" in content and len(content) > 1:
        others = " and ".join(f"`{key}`" for key in ("position", "quaternion") if key in content)
        raise ToolsError(
            "a pose takes either `matrix` or `position` and `quaternion`, "
            f"not `matrix` with {others}"
        )
    try:
        if "matrix" in content:
            return Pose.from_matrix(content["matrix"])
        return Pose.from_position_quaternion(
            content.get("position", (0.0, 0.0, 0.0)),
            content.get("quaternion", (1.0, 0.0, 0.0, 0.0)),
        )
    except (TypeError, ValueError):
        raise ToolsError("a pose holds numbers only") from None


def _preset_with_overrides(settings: dict[str, Any]) -> Sensor:
    sensor = preset(str(settings.pop("preset")))
    keys = _SPINNING_KEYS if isinstance(sensor, SpinningSensor) else _GRID_KEYS
    _refuse_unknown(settings, set(keys), "sensor")
    if isinstance(sensor, SpinningSensor) and "frame_time" not in settings:
        # A changed rotation rate must not keep the preset's frame time.
        settings["frame_time"] = 0.0
    return _build(dataclasses.replace, sensor, **_renamed(settings, keys))


def _spinning(settings: dict[str, Any]) -> Sensor:
    _refuse_unknown(
        settings, set(_SPINNING_KEYS) | {"channels", "vertical_fov", "elevations"}, "sensor"
    )
    fields = _renamed(settings, _SPINNING_KEYS)
    if "elevations" in settings:
        if "channels" in settings or "vertical_fov" in settings:
            raise ToolsError("give either `elevations` or `channels` with `vertical_fov`, not both")
        return _build(
            SpinningSensor, elevations_deg=_numbers(settings["elevations"], "elevations"), **fields
        )
    if "channels" not in settings or "vertical_fov" not in settings:
        raise ToolsError("a spinning sensor needs `elevations`, or `channels` and `vertical_fov`")
    return _build(SpinningSensor.from_fov, settings["channels"], settings["vertical_fov"], **fields)


def _grid(settings: dict[str, Any]) -> Sensor:
    _refuse_unknown(settings, set(_GRID_KEYS), "sensor")
    if "columns" not in settings or "rows" not in settings:
        raise ToolsError("a grid sensor needs `columns` and `rows`")
    return _build(GridSensor, **_renamed(settings, _GRID_KEYS))


def _build(factory: Any, *args: Any, **kwargs: Any) -> Sensor:
    try:
        return factory(*args, **kwargs)
    except (TypeError, ValueError) as exc:
        raise ToolsError(f"bad sensor setting: {exc}") from None


def _renamed(settings: Mapping[str, Any], keys: Mapping[str, str]) -> dict[str, Any]:
    return {keys[k]: v for k, v in settings.items() if k in keys}


def _numbers(value: Any, what: str) -> tuple[float, ...]:
    if not isinstance(value, (list, tuple)) or not all(
        isinstance(v, (int, float)) and not isinstance(v, bool) for v in value
    ):
        raise ToolsError(f"`{what}` must be a list of numbers")
    return tuple(float(v) for v in value)


def _refuse_unknown(settings: Mapping[str, Any], allowed: set[str], what: str) -> None:
    unknown = sorted(str(k) for k in settings if k not in allowed)
    if unknown:
        raise ToolsError(f"unknown {what} setting(s): {', '.join(unknown)}")
