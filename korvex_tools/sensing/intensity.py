"""Return intensity from the surface's reflectivity, the incidence angle and the range.

For a hit at range r on a surface of reflectivity rho, seen at incidence angle theta (between the
ray and the surface normal)::

    intensity = clip(rho * cos(theta) * min(1, (reference_range / r) ** range_exponent), 0, 1)

A Lambertian surface sends back in proportion to cos(theta); the received power falls with the
square of the range beyond the distance at which the receiver saturates (``reference_range``).
Reflectivity comes from a table by label (a class id, or a class name the Lidar or scene names),
then by object id, else ``default``.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._errors import SensorFileError, ToolsError
from ._checks import fraction, non_negative, positive, within

# Class ids and object ids are 32-bit in the Lidar and in the hit details.
_ID_RANGE = range(-(2**31), 2**31)
# The range a receiver saturates within, metres; and how steeply the power falls beyond it:
# 2 for surfaces larger than the beam, 4 for targets smaller than it, 0 for no fall-off.
REFERENCE_RANGE = (0.001, 1e6)
MAX_RANGE_EXPONENT = 8.0


@dataclass(frozen=True)
class IntensityModel:
    """Reflectivity tables and the range law; see the module docstring for the formula."""

    reflectivity: Mapping[Any, float] = field(default_factory=dict)
    object_reflectivity: Mapping[int, float] = field(default_factory=dict)
    default: float = 0.5
    reference_range: float = 10.0
    range_exponent: float = 2.0

    def __post_init__(self) -> None:
        if not isinstance(self.reflectivity, Mapping):
            raise SensorFileError("`intensity.reflectivity` must map classes to reflectivities")
        if not isinstance(self.object_reflectivity, Mapping):
            raise SensorFileError(
                "`intensity.object_reflectivity` must map object ids to reflectivities"
            )
        table = {}
        for key, value in self.reflectivity.items():
            if isinstance(key, bool) or not isinstance(key, (int, str)):
                raise SensorFileError(
                    f"`intensity.reflectivity` keys are class ids or names, not {key!r}"
                )
            _fits_32_bits(key, "intensity.reflectivity")
            table[key] = fraction(value, f"intensity.reflectivity.{key}")
        objects = {}
        for key, value in self.object_reflectivity.items():
            if isinstance(key, bool) or not isinstance(key, int):
                raise SensorFileError(
                    f"`intensity.object_reflectivity` keys are object ids, not {key!r}"
                )
            _fits_32_bits(key, "intensity.object_reflectivity")
            objects[key] = fraction(value, f"intensity.object_reflectivity.{key}")
        object.__setattr__(self, "reflectivity", table)
        object.__setattr__(self, "object_reflectivity", objects)
        object.__setattr__(self, "default", fraction(self.default, "intensity.default"))
        name = "intensity.reference_range"
        reference = positive(self.reference_range, name)
        within(reference, name, *REFERENCE_RANGE, " m", self.reference_range)
        object.__setattr__(self, "reference_range", reference)
        name = "intensity.range_exponent"
        exponent = non_negative(self.range_exponent, name)
        within(exponent, name, 0.0, MAX_RANGE_EXPONENT, "", self.range_exponent)
        object.__setattr__(self, "range_exponent", exponent)

    def label_table(self, class_names: Mapping[int, str]) -> tuple[np.ndarray, np.ndarray]:
        """Sorted (K,) int64 labels and their (K,) float32 reflectivities; a class name in the
        table becomes every label of that name, an unknown name raises ToolsError."""
        by_label: dict[int, float] = {}
        names: dict[str, list[int]] = {}
        for label, name in class_names.items():
            names.setdefault(str(name), []).append(int(label))
        for key, value in self.reflectivity.items():
            if isinstance(key, str):
                if key not in names:
                    known = ", ".join(sorted(names)) or "none"
                    raise ToolsError(
                        f"`intensity.reflectivity` names an unknown class {key!r} (known: {known})"
                    )
                for label in names[key]:
                    by_label.setdefault(label, value)
        for key, value in self.reflectivity.items():
            if isinstance(key, int):
                by_label[key] = value
        labels = np.array(sorted(by_label), dtype=np.int64)
        return labels, np.array([by_label[k] for k in labels.tolist()], dtype=np.float32)

    def reflectivities(
        self, labels: np.ndarray, objects: np.ndarray, table: tuple[np.ndarray, np.ndarray]
    ) -> np.ndarray:
        """(R,) float32 reflectivity of each hit, from its (R,) int labels and object ids."""
        result = np.full(len(labels), self.default, dtype=np.float32)
        if self.object_reflectivity:
            _lookup(result, objects, *_sorted_table(self.object_reflectivity))
        _lookup(result, labels, *table)
        return result

    def intensity(
        self, distance: np.ndarray, cos_incidence: np.ndarray, reflectivity: np.ndarray
    ) -> np.ndarray:
        """(R,) float32 intensity in [0, 1] (see the module docstring); NaN where distance is
        NaN."""
        distance = np.asarray(distance, dtype=np.float32)
        with np.errstate(divide="ignore", invalid="ignore"):
            # min(1, (r0 / r) ** k) is min(1, r0 / r) ** k for k >= 0.
            falloff = np.minimum(np.float32(1.0), np.float32(self.reference_range) / distance)
        if self.range_exponent == 2.0:
            falloff *= falloff
        else:
            falloff **= np.float32(self.range_exponent)
        value = np.clip(cos_incidence, 0.0, 1.0).astype(np.float32, copy=False)
        value *= reflectivity
        value *= falloff
        return np.clip(value, 0.0, 1.0, out=value)


def _fits_32_bits(key: int | str, table: str) -> None:
    if isinstance(key, int) and key not in _ID_RANGE:
        raise SensorFileError(f"`{table}` key {key} does not fit in 32 bits")


def intensity_as_uint8(intensity: np.ndarray) -> np.ndarray:
    """The 0-255 integer form most point-cloud files carry: round(intensity * 255)."""
    scaled = np.nan_to_num(np.asarray(intensity, dtype=np.float32), nan=0.0) * 255.0
    return np.rint(scaled).astype(np.uint8)


def _sorted_table(table: Mapping[int, float]) -> tuple[np.ndarray, np.ndarray]:
    keys = np.array(sorted(table), dtype=np.int64)
    return keys, np.array([table[k] for k in keys.tolist()], dtype=np.float32)


def _lookup(
    result: np.ndarray, keys: np.ndarray, table_keys: np.ndarray, values: np.ndarray
) -> None:
    """result[i] = values[j] wherever keys[i] == table_keys[j]; others keep their value."""
    if not len(table_keys):
        return
    where = np.searchsorted(table_keys, keys)
    where = np.minimum(where, len(table_keys) - 1)
    found = table_keys[where] == keys
    result[found] = values[where[found]]
