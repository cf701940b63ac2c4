"""Checks for the numbers of the sensor and realism settings; each failure names its setting.

Every number a sensor file can set has a physical range (docs/sensor-realism.md lists them);
``within`` refuses a value outside it, so that no setting reaches the arrays of a frame as a
subnormal, an overflow or a count no frame can hold.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from .._errors import SensorFileError


def number(value: Any, name: str) -> float:
    """``value`` as a finite float; anything else raises SensorFileError naming ``name``."""
    if isinstance(value, bool):
        raise SensorFileError(f"`{name}` must be a number, not {value!r}")
    try:
        result = float(value)
    except (TypeError, ValueError):
        raise SensorFileError(f"`{name}` must be a number, not {value!r}") from None
    except OverflowError:  # a whole number beyond any float
        raise SensorFileError(f"`{name}` must be a finite number, not {value!r}") from None
    if not math.isfinite(result):
        raise SensorFileError(f"`{name}` must be a finite number, not {value!r}")
    return result


def non_negative(value: Any, name: str) -> float:
    result = number(value, name)
    if result < 0:
        raise SensorFileError(f"`{name}` must not be negative, not {value!r}")
    return result


def positive(value: Any, name: str) -> float:
    result = number(value, name)
    if result <= 0:
        raise SensorFileError(f"`{name}` must be positive, not {value!r}")
    return result


def fraction(value: Any, name: str) -> float:
    """A number in [0, 1]: a probability, a reflectivity or an intensity."""
    result = number(value, name)
    if not 0.0 <= result <= 1.0:
        raise SensorFileError(f"`{name}` must lie between 0 and 1, not {value!r}")
    return result


def at_most(value: Any, name: str, maximum: float, unit: str) -> float:
    """``value`` as a float from 0 to ``maximum`` (in ``unit``, written after the bound)."""
    result = non_negative(value, name)
    if result > maximum:
        raise SensorFileError(f"`{name}` must be at most {figure(maximum)}{unit}, not {value!r}")
    return result


def whole(value: Any, name: str, minimum: int, maximum: int | None = None, why: str = "") -> int:
    """``value`` as an int of at least ``minimum`` and at most ``maximum``; ``why`` says where
    the maximum comes from."""
    if isinstance(value, bool) or (
        not isinstance(value, (int, np.integer))
        and not (isinstance(value, float) and value.is_integer())
    ):
        raise SensorFileError(f"`{name}` must be a whole number, not {value!r}")
    if int(value) < minimum:
        raise SensorFileError(f"`{name}` must be at least {minimum}, not {value!r}")
    if maximum is not None and int(value) > maximum:
        reason = f" ({why})" if why else ""
        raise SensorFileError(f"`{name}` must be at most {figure(maximum)}{reason}, not {value!r}")
    return int(value)


def within(result: float, name: str, low: float, high: float, unit: str, given: Any) -> float:
    """``result`` (read from ``given``) when low <= result <= high, else SensorFileError."""
    if not low <= result <= high:
        raise SensorFileError(
            f"`{name}` must lie between {figure(low)} and {figure(high)}{unit}, not {given!r}"
        )
    return result


def figure(value: float) -> str:
    """A bound as a person writes it: 1,000,000 and 0.001, not 1e+06 and 1e-03."""
    if float(value).is_integer():
        return f"{int(value):,}"
    return str(np.format_float_positional(float(value), trim="-"))
