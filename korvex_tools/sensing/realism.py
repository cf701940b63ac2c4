"""A sensor's realism settings, all off by default: intensity, noise and losses, beam divergence
with multiple returns, motion distortion, and the per-point fields a frame carries."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

from .._errors import SensorFileError
from .intensity import IntensityModel
from .motion import MotionModel
from .noise import NoiseModel
from .returns import BeamModel

# Fields a frame carries when asked; intensity, return_number and num_returns come with their
# models. Asking for `intensity` asks for the intensity model with its default settings.
OPTIONAL_FIELDS = ("ring", "time", "azimuth", "range", "instance")
_MODEL_FIELDS = ("intensity",)
FIELD_NAMES = (
    "intensity",
    "ring",
    "time",
    "azimuth",
    "range",
    "return_number",
    "num_returns",
    "instance",
)


@dataclass(frozen=True)
class Realism:
    intensity: IntensityModel | None = None
    noise: NoiseModel | None = None
    beam: BeamModel | None = None
    motion: MotionModel | None = None
    fields: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        fields = tuple(dict.fromkeys(self.fields))
        unknown = [f for f in fields if f not in OPTIONAL_FIELDS and f not in _MODEL_FIELDS]
        if unknown:
            raise SensorFileError(
                f"`fields` has unknown field(s) {', '.join(map(str, unknown))} "
                f"(known: {', '.join((*_MODEL_FIELDS, *OPTIONAL_FIELDS))})"
            )
        if "intensity" in fields and self.intensity is None:
            object.__setattr__(self, "intensity", IntensityModel())
        object.__setattr__(self, "fields", tuple(f for f in fields if f in OPTIONAL_FIELDS))
        if self.noise is not None and self.noise.min_intensity > 0 and self.intensity is None:
            raise SensorFileError("`noise.min_intensity` needs the `intensity` settings")

    @property
    def is_off(self) -> bool:
        return self == Realism()

    def describe(self) -> dict[str, Any]:
        """The settings that are on, as plain JSON values (mapping keys as text)."""
        described: dict[str, Any] = {}
        for item in dataclasses.fields(self):
            value = getattr(self, item.name)
            if value is None or value == ():
                continue
            plain = list(value) if isinstance(value, tuple) else dataclasses.asdict(value)
            described[item.name] = _plain(plain)
        return described

    def produced_fields(self) -> tuple[str, ...]:
        """The names of the fields a frame of this sensor carries, in the order of FIELD_NAMES."""
        names = set(self.fields)
        if self.intensity is not None:
            names.add("intensity")
        if self.beam is not None:
            names |= {"return_number", "num_returns"}
        return tuple(n for n in FIELD_NAMES if n in names)


def _plain(value: Any) -> Any:
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value
