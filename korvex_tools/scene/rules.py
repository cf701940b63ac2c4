"""Class rules as typed values: each element of the list that ``Lidar.set_class_rules`` takes,
parsed and checked once.

An element holding a default-label key is a ``DefaultLabel``; one with an ``id`` and a text
``label`` is a ``LegacyRule`` (that text names its label, and ``search_name`` the object it
labels, with everything below); any other is a ``FlexibleRule`` (an int ``label`` with patterns
``Parent``/``Parent2``/``Parents``/``NotParent``/``NotParents``/``Exclude``, optional class ids and
an optional ``label_name``). The module tells the kinds apart the same way when it reads the list.

A mistake is refused with its position instead of leaving the Lidar half configured: an unknown
key (with the nearest known one), a value of the wrong type, and a flexible rule without any
pattern, which would label every object and is taken only when written ``catch_all: true``.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from .. import _lidar_names as lidar
from .._errors import RuleError, ToolsError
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


@dataclass(frozen=True)
class DefaultLabel:
    """The label that replaces a resolved label of 0 (when it is 0 or more)."""

    label: int
    element: dict[str, Any] = field(compare=False, repr=False)


@dataclass(frozen=True)
class LegacyRule:
    """Label ``id`` for the object named ``search_name`` (else the label's text) and everything
    below it; the text ``label`` is the label's name."""

    id: int
    label: str
    search_name: str | None
    element: dict[str, Any] = field(compare=False, repr=False)

    def relabelled(self, label: int) -> LegacyRule:
        return dataclasses.replace(self, id=label, element={**self.element, lidar.LEGACY_ID: label})


@dataclass(frozen=True)
class FlexibleRule:
    """Label ``label`` for the objects (or classes) its patterns and class ids select; a negative
    label sends the search on. ``label_name`` names the label, when given."""

    label: int
    label_name: str | None
    element: dict[str, Any] = field(compare=False, repr=False)

    def relabelled(self, label: int) -> FlexibleRule:
        return dataclasses.replace(self, label=label, element={**self.element, lidar.LABEL: label})


Rule = DefaultLabel | LegacyRule | FlexibleRule


def parse_rules(rules: Any) -> list[Rule]:
    """Each element of ``rules`` (a list) as its typed rule; a mistake raises RuleError naming the
    element's position, and so does a label that two rules name differently."""
    if not isinstance(rules, list):
        raise RuleError("a rule file must hold a list of rules")
    parsed: list[Rule] = []
    named: dict[int, tuple[str, int]] = {}  # label -> (name, the rule that named it)
    for position, element in enumerate(rules):
        try:
            parsed.append(parse_rule(element))
            _check_label_name(parsed[-1], position, named)
        except ToolsError as exc:
            raise RuleError(f"rule {position}: {exc}") from None
    return parsed


def parse_rule(element: Any) -> Rule:
    """One element as its typed rule, after checking its keys and value types (RuleError)."""
    if isinstance(element, (DefaultLabel, LegacyRule, FlexibleRule)):
        return element
    if not isinstance(element, Mapping):
        raise RuleError(f"a rule must be a mapping, not {type(element).__name__}")
    element = dict(element)
    default_keys = [key for key in lidar.DEFAULT_LABEL_KEYS if _given(element, key)]
    if default_keys:
        _refuse_unknown(element, default_keys[:1], "a default label")
        return DefaultLabel(_require_int(element, default_keys[0]), element)
    if lidar.LEGACY_ID in element and isinstance(element.get(lidar.LABEL), str):
        _refuse_unknown(element, _LEGACY_KEYS, "a legacy rule")
        legacy_id = _require_int(element, lidar.LEGACY_ID)
        search_name = element.get(lidar.LEGACY_SEARCH_NAME)
        if search_name is not None and not isinstance(search_name, str):
            raise RuleError(f"`{lidar.LEGACY_SEARCH_NAME}` must be text")
        return LegacyRule(legacy_id, element[lidar.LABEL], search_name, element)
    _refuse_unknown(element, _FLEXIBLE_KEYS, "a rule")
    return _flexible(element)


def rule_elements(rules: Sequence[Rule]) -> list[dict[str, Any]]:
    """The elements, as dicts, that ``Lidar.set_class_rules`` takes for parsed rules."""
    return [rule.element for rule in rules]


def rule_label_names(rules: Sequence[Rule | Mapping[str, Any]]) -> dict[int, str]:
    """Label -> name given by rules: a flexible rule's ``label_name``, a legacy rule's text
    ``label``; the first rule to name a label names it."""
    names: dict[int, str] = {}
    for rule in (parse_rule(rule) for rule in rules):
        if isinstance(rule, LegacyRule):
            names.setdefault(rule.id, rule.label)
        elif isinstance(rule, FlexibleRule) and rule.label_name:
            names.setdefault(rule.label, rule.label_name)
    return names


def default_label(rules: Sequence[Rule]) -> int | None:
    """The default label the rules set, or None; of several, the Lidar keeps the last."""
    defaults = [rule.label for rule in rules if isinstance(rule, DefaultLabel)]
    return defaults[-1] if defaults else None


def _flexible(element: dict[str, Any]) -> FlexibleRule:
    if lidar.LABEL not in element:
        raise RuleError("a rule needs a `label` (an int; a text label needs an `id` too)")
    label = _require_int(element, lidar.LABEL)
    for key in lidar.CLASS_ID_KEYS:
        if _given(element, key):
            _require_int(element, key)
    case = element.get(lidar.CASE_INSENSITIVE)
    if case is not None and not isinstance(case, (bool, int)):
        raise RuleError(f"`{lidar.CASE_INSENSITIVE}` must be true or false")
    for key in lidar.SINGLE_PATTERN_KEYS:
        if _given(element, key) and not isinstance(element[key], str):
            kind = type(element[key]).__name__
            raise RuleError(f"`{key}` must be one pattern (text), not {kind}")
    for key in lidar.PATTERN_LIST_KEYS:
        value = element.get(key)
        if value is None or isinstance(value, str):
            continue
        # The Lidar ignores a tuple, a set or a number here without a word, so the rule would
        # match every object: refuse anything but text or a list of texts.
        if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
            kind = type(value).__name__
            raise RuleError(f"`{key}` must be a pattern or a list of patterns (text), not {kind}")
    label_name = element.get(LABEL_NAME)
    if label_name is not None and not isinstance(label_name, str):
        raise RuleError(f"`{LABEL_NAME}` must be text, not {label_name!r}")
    _check_catch_all(element)
    return FlexibleRule(label, label_name, element)


def _check_catch_all(element: dict[str, Any]) -> None:
    catch_all = element.get(CATCH_ALL, False)
    if not isinstance(catch_all, bool):
        raise RuleError(f"`{CATCH_ALL}` must be true or false, not {catch_all!r}")
    pattern_keys = (*lidar.SINGLE_PATTERN_KEYS, *lidar.PATTERN_LIST_KEYS)
    has_pattern = any(_patterns_of(element.get(key)) for key in pattern_keys)
    if catch_all and has_pattern:
        raise RuleError(f"`{CATCH_ALL}` labels every object; it takes no patterns")
    if not catch_all and not has_pattern:
        raise RuleError(
            "a rule without a pattern labels every object; give it `Parent` or `Parents`, "
            f"or write `{CATCH_ALL}: true` if every object is meant"
        )


def _patterns_of(value: Any) -> list[str]:
    """The non-empty pattern texts of a checked pattern value (an empty text adds no pattern)."""
    if value is None:
        return []
    return [text for text in ([value] if isinstance(value, str) else value) if text]


def _check_label_name(rule: Rule, position: int, named: dict[int, tuple[str, int]]) -> None:
    """A flexible rule's ``label_name`` must agree with the name an earlier rule gave its label."""
    if isinstance(rule, LegacyRule):
        named.setdefault(rule.id, (rule.label, position))
        return
    if not isinstance(rule, FlexibleRule) or not rule.label_name:
        return
    earlier = named.setdefault(rule.label, (rule.label_name, position))
    if earlier[0] != rule.label_name:
        raise RuleError(
            f"label {rule.label} is named {rule.label_name!r} here and {earlier[0]!r} by rule "
            f"{earlier[1]}"
        )


def _refuse_unknown(element: Mapping[str, Any], known: Sequence[str], what: str) -> None:
    try:
        refuse_unknown_keys(element, known, what)
    except ToolsError as exc:
        raise RuleError(str(exc)) from None


def _given(element: Mapping[str, Any], key: str) -> bool:
    return element.get(key) is not None


def _require_int(element: Mapping[str, Any], key: str) -> int:
    value = element.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise RuleError(f"`{key}` must be a whole number, not {value!r}")
    if not -(2**31) <= value < 2**31:
        raise RuleError(f"`{key}` {value} does not fit in 32 bits")
    return value
