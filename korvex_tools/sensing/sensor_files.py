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

    type: rosette             # a solid-state sensor with a non-repetitive pattern
    points: 20000
    fov: 70
    prism_hz: [97, -61.8]

A spinning sensor's channel table may come as a datasheet gives it:
``elevations`` (with or without ``channels``), ``azimuth_offsets`` and
``firing_offsets`` (seconds), one value per channel. Every type takes the
realism settings, all off unless given::

    intensity: {reflectivity: {road: 0.12, car: 0.7, 9: 0.4}, default: 0.5,
                object_reflectivity: {17: 0.9}, reference_range: 10, range_exponent: 2}
    noise: {range_sigma: 0.02, angle_sigma: 0.03, dropout: 0.01, min_intensity: 0.02,
            range_loss_start: 80, seed: 7}
    beam: {divergence: 0.3, samples: 7, mode: strongest, max_returns: 2, separation: 1.0}
    motion: true              # or {knots: 16}
    fields: [ring, time, azimuth, range, instance]   # `intensity` here means `intensity: {}`

Every number and count has a physical range (docs/sensor-realism.md lists them), checked when
the sensor is built, with the memory of one frame; a mistake is one SensorFileError line naming
the file and the key.
"""

from __future__ import annotations

import dataclasses
import os
import re
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import SensorFileError, naming_file
from .._files import read_structured_file
from .._keys import refuse_unknown_keys
from ..geometry.poses import Pose
from ._checks import figure
from .intensity import IntensityModel
from .motion import MotionModel
from .noise import NoiseModel
from .presets import PRESETS, preset
from .realism import Realism
from .returns import BeamModel
from .rosette import RosetteSensor
from .sensors import GridSensor, Sensor, SpinningSensor

# File key -> model field, for keys that map one to one.
_SPINNING_KEYS = {
    "horizontal_fov": "horizontal_fov_deg",
    "azimuth_resolution": "azimuth_resolution_deg",
    "rotation_hz": "rotation_hz",
    "frame_time": "frame_time",
    "max_range": "max_range",
    "azimuth_offsets": "azimuth_offsets_deg",
    "firing_offsets": "firing_offsets_s",
}
_GRID_KEYS = {
    "columns": "columns",
    "rows": "rows",
    "horizontal_fov": "horizontal_fov_deg",
    "vertical_fov": "vertical_fov_deg",
    "frame_time": "frame_time",
    "max_range": "max_range",
}
_ROSETTE_KEYS = {
    "points": "points",
    "fov": "fov_deg",
    "prism_hz": "prism_hz",
    "frame_time": "frame_time",
    "max_range": "max_range",
}
_REALISM_MODELS = {
    "intensity": (
        IntensityModel,
        {"reflectivity", "object_reflectivity", "default", "reference_range", "range_exponent"},
    ),
    "noise": (
        NoiseModel,
        {"range_sigma", "angle_sigma", "dropout", "min_intensity", "range_loss_start", "seed"},
    ),
    "beam": (BeamModel, {"divergence", "samples", "mode", "max_returns", "separation"}),
    "motion": (MotionModel, {"knots"}),
}
_REALISM_KEYS = set(_REALISM_MODELS) | {"fields"}
# A sensor's mounting position on its platform, metres on each axis: room for a platform placed in
# the world's coordinates (a UTM northing is at most 10,000 km), where float32 points are still
# within a metre.
MAX_MOUNT_OFFSET = 1e7
# A class id written as text: digits, not any character Unicode calls a digit ("²").
_WHOLE = re.compile(r"^-?[0-9]+$")


def load_sensor(path: str | os.PathLike[str]) -> Sensor:
    """The sensor described by a JSON or YAML sensor file; a bad file raises SensorFileError."""
    with naming_file(path, SensorFileError):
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
        raise SensorFileError("a sensor file must hold a mapping of settings")
    settings = dict(content)
    pose = pose_from_mapping(settings.pop("pose")) if "pose" in settings else None
    realism = realism_from_mapping(
        {k: settings.pop(k) for k in list(settings) if k in _REALISM_KEYS}
    )
    if "preset" in settings:
        sensor = _preset_with_overrides(settings)
    else:
        kind = settings.pop("type", None)
        if kind == "spinning":
            sensor = _spinning(settings)
        elif kind == "grid":
            sensor = _grid(settings)
        elif kind == "rosette":
            sensor = _rosette(settings)
        else:
            raise SensorFileError(
                "a sensor file needs `type: spinning`, `type: grid`, `type: rosette` "
                "or `preset: NAME`"
            )
    if pose is not None:
        sensor = sensor.with_pose(pose)
    return sensor if realism.is_off else _build(sensor.with_realism, realism)


def realism_from_mapping(settings: Mapping[str, Any]) -> Realism:
    """The realism settings of a sensor file: ``intensity``, ``noise``, ``beam``, ``motion`` and
    ``fields`` (see the module docstring); absent ones are off."""
    models: dict[str, Any] = {}
    for key, (model, allowed) in _REALISM_MODELS.items():
        if key not in settings or settings[key] is None or settings[key] is False:
            continue
        value = settings[key]
        if value is True:
            value = {}
        if not isinstance(value, Mapping):
            raise SensorFileError(f"`{key}` must be a mapping of settings")
        _refuse_unknown(value, allowed, key)
        if key == "intensity":
            value = {**value, "reflectivity": _class_keys(value.get("reflectivity", {}))}
            if "object_reflectivity" in value:
                value["object_reflectivity"] = _class_keys(value["object_reflectivity"])
        if key == "beam" and "divergence" not in value:
            raise SensorFileError("`beam` needs a `divergence` in degrees")
        models[key] = _build(model, **{str(k): v for k, v in value.items()})
    fields = settings.get("fields") or ()
    if not isinstance(fields, (list, tuple)) or not all(isinstance(f, str) for f in fields):
        raise SensorFileError("`fields` must be a list of field names")
    return Realism(fields=tuple(fields), **models)


def _class_keys(table: Any) -> Any:
    """A table's keys with whole numbers written as text (JSON keys always are) made ints."""
    if not isinstance(table, Mapping):
        return table
    return {int(k) if isinstance(k, str) and _WHOLE.match(k) else k: v for k, v in table.items()}


def pose_from_mapping(content: Any) -> Pose:
    """A pose from ``{matrix: 4x4}`` or ``{position: [x, y, z], quaternion: [w, x, y, z]}``."""
    if not isinstance(content, Mapping):
        raise SensorFileError(
            "a pose must be a mapping with `matrix`, or `position` and `quaternion`"
        )
    _refuse_unknown(content, {"matrix", "position", "quaternion"}, "pose")
    if "matrix" in content and len(content) > 1:
        others = " and ".join(f"`{key}`" for key in ("position", "quaternion") if key in content)
        raise SensorFileError(
            "a pose takes either `matrix` or `position` and `quaternion`, "
            f"not `matrix` with {others}"
        )
    # Numbers near the float's limit overflow on the way to the checks that refuse them: the
    # warning would be a second line beside the error.
    try:
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            if "matrix" in content:
                pose = Pose.from_matrix(content["matrix"])
            else:
                pose = Pose.from_position_quaternion(
                    content.get("position", (0.0, 0.0, 0.0)),
                    content.get("quaternion", (1.0, 0.0, 0.0, 0.0)),
                )
    except (TypeError, ValueError):
        raise SensorFileError("a pose holds numbers only") from None
    except OverflowError:  # a whole number beyond any float
        raise SensorFileError("a pose holds finite numbers only") from None
    if np.abs(pose.position).max() > MAX_MOUNT_OFFSET:
        key = "pose.matrix" if "matrix" in content else "pose.position"
        raise SensorFileError(
            f"`{key}` must place the sensor within {figure(MAX_MOUNT_OFFSET)} m of the "
            f"platform on each axis, not at {pose.position.tolist()}"
        )
    return pose


def _preset_with_overrides(settings: dict[str, Any]) -> Sensor:
    sensor = preset(str(settings.pop("preset")))
    if isinstance(sensor, SpinningSensor):
        keys = _SPINNING_KEYS
    elif isinstance(sensor, RosetteSensor):
        keys = _ROSETTE_KEYS
    else:
        keys = _GRID_KEYS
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
    for key in ("azimuth_offsets", "firing_offsets"):
        if key in settings:
            fields[_SPINNING_KEYS[key]] = _numbers(settings[key], key)
    if "elevations" in settings:
        if "vertical_fov" in settings:
            raise SensorFileError(
                "give either `elevations` or `channels` with `vertical_fov`, not both"
            )
        elevations = _numbers(settings["elevations"], "elevations")
        if "channels" in settings and settings["channels"] != len(elevations):
            raise SensorFileError(
                f"`elevations` has {len(elevations)} values for {settings['channels']} channels"
            )
        for key in ("azimuth_offsets", "firing_offsets"):
            given = len(fields.get(_SPINNING_KEYS[key], ()))
            if key in settings and given != len(elevations):
                raise SensorFileError(f"`{key}` has {given} values for {len(elevations)} channels")
        return _build(SpinningSensor, elevations_deg=elevations, **fields)
    if "channels" not in settings or "vertical_fov" not in settings:
        raise SensorFileError(
            "a spinning sensor needs `elevations`, or `channels` and `vertical_fov`"
        )
    return _build(SpinningSensor.from_fov, settings["channels"], settings["vertical_fov"], **fields)


def _rosette(settings: dict[str, Any]) -> Sensor:
    _refuse_unknown(settings, set(_ROSETTE_KEYS), "sensor")
    return _build(RosetteSensor, **_renamed(settings, _ROSETTE_KEYS))


def _grid(settings: dict[str, Any]) -> Sensor:
    _refuse_unknown(settings, set(_GRID_KEYS), "sensor")
    if "columns" not in settings or "rows" not in settings:
        raise SensorFileError("a grid sensor needs `columns` and `rows`")
    return _build(GridSensor, **_renamed(settings, _GRID_KEYS))


def _build(factory: Any, *args: Any, **kwargs: Any) -> Sensor:
    try:
        return factory(*args, **kwargs)
    except (TypeError, ValueError, OverflowError) as exc:
        raise SensorFileError(f"bad sensor setting: {exc}") from None


def _renamed(settings: Mapping[str, Any], keys: Mapping[str, str]) -> dict[str, Any]:
    return {keys[k]: v for k, v in settings.items() if k in keys}


def _numbers(value: Any, what: str) -> tuple[float, ...]:
    if not isinstance(value, (list, tuple)):
        raise SensorFileError(f"`{what}` must be a list of numbers")
    numbers = []
    for item in value:
        if isinstance(item, bool) or not isinstance(item, (int, float)):
            raise SensorFileError(f"`{what}` must be a list of numbers, not holding {item!r}")
        try:
            numbers.append(float(item))
        except OverflowError:
            raise SensorFileError(f"`{what}` holds a number too large for a float") from None
    return tuple(numbers)


def _refuse_unknown(settings: Mapping[str, Any], allowed: set[str], what: str) -> None:
    refuse_unknown_keys(settings, sorted(allowed), f"a {what}")
