"""Rule files: a JSON or YAML file holding the list that ``Lidar.set_class_rules`` takes.

Each element is a mapping: a flexible rule (``label`` int with patterns
``Parent``/``Parent2``/``Parents``/``NotParent``/``NotParents``/``Exclude``,
optional class ids and an optional ``label_name``), a legacy rule (``id`` int
with a text ``label`` that names it, optional ``search_name``), or a default
label (``default_label``). The file is checked here element by element, so a
mistake is reported with its position instead of leaving the Lidar half
configured: an unknown key (with the nearest known one), a value of the wrong
type, and a flexible rule without any pattern, which would label every object
and is taken only when written ``catch_all: true``.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from .. import _lidar_names as lidar
from .._errors import RuleError, ToolsError, file_error, naming_file
from .._files import read_structured_file
from .._keys import refuse_unknown_keys

# Keys of korvex_tools's own that the Lidar does not read: a name for the label, and the explicit
# form of a rule without patterns.
LABEL_NAME, CATCH_ALL = "label_name", "catch_all"
_FLEXIBLE_KEYS = (
    lidar.LABEL,
    LABEL_NAME,
    CATCH_ALL,
    lidar.CASE_INSENSITIVE,
    *lidar.CLASS_ID_KEYS,
    *lidar.SINGLE_PATTERN_KEYS,
    *lidar.PATTERN_LIST_KEYS,
)
_LEGACY_KEYS = (lidar.LEGACY_ID, lidar.LABEL, lidar.LEGACY_SEARCH_NAME)


def load_rules(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The checked rule list of a rule file; a malformed file raises ToolsError naming it."""
    with naming_file(path, RuleError):
        return check_rules(read_structured_file(path))


def check_rules(rules: Any) -> list[dict[str, Any]]:
    """``rules`` as a list of dicts, after checking every element's keys and value types."""
    if not isinstance(rules, list):
        raise ToolsError("a rule file must hold a list of rules")
    checked = []
    named: dict[int, tuple[str, int]] = {}  # label -> (name, the rule that named it)
    for position, element in enumerate(rules):
        try:
            checked.append(_check_element(element))
            _check_label_name(checked[-1], position, named)
        except ToolsError as exc:
            raise ToolsError(f"rule {position}: {exc}") from None
    return checked


def rule_label_names(rules: list[dict[str, Any]]) -> dict[int, str]:
    """Label -> name given by checked rules: a flexible rule's ``label_name``, a legacy rule's
    text ``label``."""
    names: dict[int, str] = {}
    for rule in rules:
        if _is_legacy(rule):
            names.setdefault(int(rule[lidar.LEGACY_ID]), str(rule[lidar.LABEL]))
        elif rule.get(LABEL_NAME):
            names.setdefault(int(rule[lidar.LABEL]), str(rule[LABEL_NAME]))
    return names


def apply_rules(lidar: Any, rules: list[dict[str, Any]], source: str = "rules") -> None:
    """Check ``rules`` and load them into ``lidar``; a mistake, or a pattern the kernel refuses,
    raises ToolsError naming ``source``."""
    with naming_file(source):
        rules = check_rules(rules)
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
        refuse_unknown_keys(element, default_keys[:1], "a default label")
        _require_int(element, default_keys[0])
    elif _is_legacy(element):
        refuse_unknown_keys(element, _LEGACY_KEYS, "a legacy rule")
        _require_int(element, lidar.LEGACY_ID)
        search_name = element.get(lidar.LEGACY_SEARCH_NAME)
        if search_name is not None and not isinstance(search_name, str):
            raise ToolsError(f"`{lidar.LEGACY_SEARCH_NAME}` must be text")
    else:
        refuse_unknown_keys(element, _FLEXIBLE_KEYS, "a rule")
        _check_flexible(element)
    return element


def _is_legacy(element: Mapping[str, Any]) -> bool:
    return lidar.LEGACY_ID in element and isinstance(element.get(lidar.LABEL), str)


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
            kind = type(element[key]).__name__
            raise ToolsError(f"`{key}` must be one pattern (text), not {kind}")
    for key in lidar.PATTERN_LIST_KEYS:
        value = element.get(key)
        if value is None or isinstance(value, str):
            continue
        # The Lidar ignores a tuple, a set or a number here without a word, so the rule would
        # match every object: refuse anything but text or a list of texts.
        if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
            kind = type(value).__name__
            raise ToolsError(f"`{key}` must be a pattern or a list of patterns (text), not {kind}")
    if _given(element, LABEL_NAME) and not isinstance(element[LABEL_NAME], str):
        raise ToolsError(f"`{LABEL_NAME}` must be text, not {element[LABEL_NAME]!r}")
    _check_catch_all(element)


def _check_catch_all(element: dict[str, Any]) -> None:
    catch_all = element.get(CATCH_ALL, False)
    if not isinstance(catch_all, bool):
        raise ToolsError(f"`{CATCH_ALL}` must be true or false, not {catch_all!r}")
    pattern_keys = (*lidar.SINGLE_PATTERN_KEYS, *lidar.PATTERN_LIST_KEYS)
    has_pattern = any(_patterns_of(element.get(key)) for key in pattern_keys)
    if catch_all and has_pattern:
        raise ToolsError(f"`{CATCH_ALL}` labels every object; it takes no patterns")
    if not catch_all and not has_pattern:
        raise ToolsError(
            "a rule without a pattern labels every object; give it `Parent` or `Parents`, "
            f"or write `{CATCH_ALL}: true` if every object is meant"
        )


def _patterns_of(value: Any) -> list[str]:
    """The non-empty pattern texts of a checked pattern value (an empty text adds no pattern)."""
    if value is None:
        return []
    return [text for text in ([value] if isinstance(value, str) else value) if text]


def _check_label_name(
    rule: dict[str, Any], position: int, named: dict[int, tuple[str, int]]
) -> None:
    """A flexible rule's ``label_name`` must agree with the name an earlier rule gave its label."""
    if _is_legacy(rule):
        named.setdefault(int(rule[lidar.LEGACY_ID]), (str(rule[lidar.LABEL]), position))
        return
    if not rule.get(LABEL_NAME):
        return
    label, name = int(rule[lidar.LABEL]), str(rule[LABEL_NAME])
    earlier = named.setdefault(label, (name, position))
    if earlier[0] != name:
        raise ToolsError(
            f"label {label} is named {name!r} here and {earlier[0]!r} by rule {earlier[1]}"
        )


def _given(element: Mapping[str, Any], key: str) -> bool:
    return element.get(key) is not None


def _require_int(element: Mapping[str, Any], key: str) -> None:
    value = element.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ToolsError(f"`{key}` must be a whole number, not {value!r}")
    if not -(2**31) <= value < 2**31:
        raise ToolsError(f"`{key}` {value} does not fit in 32 bits")
