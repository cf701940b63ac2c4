"""Rule files: a JSON or YAML file holding the list that ``Lidar.set_class_rules`` takes.

Each element is a mapping: a flexible rule (``label`` int with patterns
``Parent``/``Parents``/``NotParent``/``NotParents``/``Exclude`` and optional
class ids), a legacy rule (``id`` int with a text ``label``, optional
``search_name``), or a default label (``default_label``). The file is checked
here element by element, so a mistake is reported with its position instead
of leaving the Lidar half configured.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from .. import _lidar_names as lidar
from .._errors import ToolsError, file_error, naming_file
from .._files import read_structured_file


def load_rules(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The checked rule list of a rule file; a malformed file raises ToolsError naming it."""
    with naming_file(path):
        return check_rules(read_structured_file(path))


def check_rules(rules: Any) -> list[dict[str, Any]]:
    """``rules`` as a list of dicts, after checking every element's keys and value types."""
    if not isinstance(rules, list):
        raise ToolsError("a rule file must hold a list of rules")
    checked = []
    for position, element in enumerate(rules):
        try:
            checked.append(_check_element(element))
        except ToolsError as exc:
            raise ToolsError(f"rule {position}: {exc}") from None
    return checked


def apply_rules(lidar: Any, rules: list[dict[str, Any]], source: str = "rules") -> None:
    """Load checked rules into ``lidar``; a pattern the kernel refuses raises ToolsError."""
    try:
        lidar.set_class_rules(rules)
    except RuntimeError as exc:
        # Only what the checks above cannot see gets here: a pattern that the
        # kernel's regular-expression grammar refuses.
        raise file_error(source, f"the rules were refused: {exc}") from None


def _check_element(element: Any) -> dict[str, Any]:
    if not isinstance(element, Mapping):
        raise ToolsError(f"a rule must be a mapping, not {type(element).__name__}")
    element = dict(element)
    default_keys = [key for key in lidar.DEFAULT_LABEL_KEYS if _given(element, key)]
    if default_keys:
        _require_int(element, default_keys[0])
    elif lidar.LEGACY_ID in element and isinstance(element.get(lidar.LABEL), str):
        _require_int(element, lidar.LEGACY_ID)
        search_name = element.get(lidar.LEGACY_SEARCH_NAME)
        if search_name is not None and not isinstance(search_name, str):
            raise ToolsError(f"`{lidar.LEGACY_SEARCH_NAME}` must be text")
    else:
        _check_flexible(element)
    return element


def _check_flexible(element: dict[str, Any]) -> None:
    if lidar.LABEL not in element:
        raise ToolsError("a rule needs a `label` (an int; a text label needs an `id` too)")
    _require_int(element, lidar.LABEL)
    for key in lidar.CLASS_ID_KEYS:
        if _given(element, key):
            _require_int(element, key)
    case = element.get(lidar.CASE_INSENSITIVE)
    if case is not None and not isinstance(case, (bool, int)):
        raise ToolsError(f"`{lidar.CASE_INSENSITIVE}` must be true or false")
    for key in lidar.SINGLE_PATTERN_KEYS:
        if _given(element, key) and not isinstance(element[key], str):
            raise ToolsError(f"`{key}` must be one pattern (text)")
    for key in lidar.PATTERN_LIST_KEYS:
        value = element.get(key)
        if value is None or isinstance(value, str):
            continue
        if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
            raise ToolsError(f"`{key}` must be a pattern or a list of patterns (text)")


def _given(element: Mapping[str, Any], key: str) -> bool:
    return element.get(key) is not None


def _require_int(element: Mapping[str, Any], key: str) -> None:
    value = element.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ToolsError(f"`{key}` must be a whole number, not {value!r}")
    if not -(2**31) <= value < 2**31:
        raise ToolsError(f"`{key}` {value} does not fit in 32 bits")
