"""Checks for the numbers of the sensor-realism settings; each failure names its setting."""

from __future__ import annotations

import math
from typing import Any

from .._errors import ToolsError


def number(value: Any, name: str) -> float:
    """``value`` as a finite float; anything else raises ToolsError naming ``name``."""
    if isinstance(value, bool):
        raise ToolsError(f"`{name}` must be a number, not {value!r}")
    try:
        result = float(value)
    except (TypeError, ValueError):
        raise ToolsError(f"`{name}` must be a number, not {value!r}") from None
    if not math.isfinite(result):
        raise ToolsError(f"`{name}` must be a finite number, not {value!r}")
    return result


def non_negative(value: Any, name: str) -> float:
    result = number(value, name)
    if result < 0:
        raise ToolsError(f"`{name}` must not be negative, not {value!r}")
    return result


def positive(value: Any, name: str) -> float:
    result = number(value, name)
    if result <= 0:
        raise ToolsError(f"`{name}` must be positive, not {value!r}")
    return result


def fraction(value: Any, name: str) -> float:
    """A number in [0, 1]: a probability, a reflectivity or an intensity."""
    result = number(value, name)
    if not 0.0 <= result <= 1.0:
        raise ToolsError(f"`{name}` must lie between 0 and 1, not {value!r}")
    return result


def whole(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, bool) or (
        not isinstance(value, int) and not (isinstance(value, float) and value.is_integer())
    ):
        raise ToolsError(f"`{name}` must be a whole number, not {value!r}")
    if int(value) < minimum:
        raise ToolsError(f"`{name}` must be at least {minimum}, not {value!r}")
    return int(value)
