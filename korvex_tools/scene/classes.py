"""Class tables: which class id and class name an object gets from its name.

A table has exact names and regular expressions (Python ``re.search``);
an exact name wins over a pattern, and the first matching pattern wins over
later ones. Given as Python data or in a JSON/YAML file:

* a dict of exact names: ``{"Car": [6, "car"], "Road": {"class_id": 2, "class": "road"}}``
* a list of patterns:
  ``[["^Tree", 9, "vegetation"], {"pattern": "^Car", "class_id": 6, "class": "car"}]``
* both: ``{"names": {...}, "patterns": [...]}``
"""

from __future__ import annotations

import os
import re
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from .._errors import SceneFileError, naming_file
from .._files import read_structured_file

ClassEntry = tuple[int, str]
_WHOLE_NUMBER = re.compile(r"^\s*[+-]?[0-9]+\s*$")


@dataclass(frozen=True)
class ClassTable:
    names: dict[str, ClassEntry] = field(default_factory=dict)
    patterns: tuple[tuple[re.Pattern[str], int, str], ...] = ()

    def lookup(self, name: str) -> ClassEntry | None:
        """(class_id, class_name) for an object name, or None when nothing matches."""
        if name in self.names:
            return self.names[name]
        for pattern, class_id, class_name in self.patterns:
            if pattern.search(name):
                return class_id, class_name
        return None

    @classmethod
    def from_value(cls, value: Any) -> ClassTable:
        """A table from the data forms of the module docstring (None gives an empty table)."""
        if value is None:
            return cls()
        if isinstance(value, ClassTable):
            return value
        if isinstance(value, Mapping) and set(value) <= {"names", "patterns"} and value:
            return cls(_names(value.get("names") or {}), _patterns(value.get("patterns") or []))
        if isinstance(value, Mapping):
            return cls(_names(value))
        if isinstance(value, (list, tuple)):
            return cls(patterns=_patterns(value))
        raise SceneFileError("a class table is a mapping of names or a list of patterns")

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> ClassTable:
        with naming_file(path, SceneFileError):
            return cls.from_value(read_structured_file(path))


def class_entry(value: Any, default_name: str = "") -> ClassEntry:
    """(class_id, class_name) of ``[id, name]``, ``{"class_id": id, "class": name}`` or an id."""
    if isinstance(value, Mapping):
        class_id, class_name = value.get("class_id"), value.get("class", default_name)
    elif isinstance(value, (list, tuple)) and len(value) == 2:
        class_id, class_name = value
    else:
        class_id, class_name = value, default_name
    if isinstance(class_id, str) and _WHOLE_NUMBER.match(class_id):
        # Modelling tools write custom properties (glTF extras) as text: "7" is class 7.
        class_id = int(class_id)
    if isinstance(class_id, bool) or not isinstance(class_id, int):
        raise SceneFileError(f"a class id must be a whole number, not {class_id!r}")
    if not -(2**31) <= class_id < 2**31:
        raise SceneFileError(f"class id {class_id} does not fit in 32 bits")
    if not isinstance(class_name, str):
        raise SceneFileError(f"a class name must be text, not {class_name!r}")
    return class_id, class_name


def _names(value: Any) -> dict[str, ClassEntry]:
    if not isinstance(value, Mapping):
        raise SceneFileError("`names` of a class table must be a mapping")
    return {str(name): class_entry(entry, str(name)) for name, entry in value.items()}


def _patterns(value: Any) -> tuple[tuple[re.Pattern[str], int, str], ...]:
    if not isinstance(value, (list, tuple)):
        raise SceneFileError("`patterns` of a class table must be a list")
    compiled = []
    for item in value:
        if isinstance(item, Mapping):
            text, entry = item.get("pattern"), class_entry(item)
        elif isinstance(item, (list, tuple)) and len(item) == 3:
            text, entry = item[0], class_entry(list(item[1:]))
        else:
            raise SceneFileError(
                f"a class pattern is [pattern, class_id, class_name], not {item!r}"
            )
        if not isinstance(text, str) or not text:
            raise SceneFileError(f"a class pattern must be non-empty text, not {text!r}")
        try:
            compiled.append((re.compile(text), *entry))
        except re.error as exc:
            raise SceneFileError(f"class pattern {text!r} does not compile: {exc}") from None
    return tuple(compiled)
