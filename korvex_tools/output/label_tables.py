"""Files that map labels to the classes of another scheme (ASPRS classes, SemanticKITTI labels).

A table is a JSON or YAML mapping; each key is a label (a whole number, or
the name of a label as the run's class names give it) and each value a
whole number, e.g. ``{road: 11, building: 6, 9: 5}``.

SemanticKITTI's labels come from a named table or a file (``kitti_label_table``): "semantic-kitti"
(the default) gives each label the SemanticKITTI class of its name (``semantic_kitti_classes``),
"korvex" keeps korvex's own numbers, anything else is a table file.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any, TypeAlias

from .._errors import RuleError
from .._files import read_structured_file
from ..scene.city import city_label_names
from .semantic_kitti_classes import semantic_kitti_table

# What a run's SemanticKITTI labels are: "semantic-kitti", "korvex" (or None), a table file, or a
# table itself (label -> SemanticKITTI id).
KittiLabels: TypeAlias = str | os.PathLike[str] | Mapping[int, int] | None


def kitti_label_table(
    choice: KittiLabels, names: Mapping[int, str] | None = None
) -> dict[int, int] | None:
    """label -> SemanticKITTI id of ``choice``, or None for korvex's own numbers.

    "semantic-kitti" maps every label that ``names`` (the run's label names, default the city's)
    names by its name, and refuses a name that is no SemanticKITTI class (RuleError); "korvex" and
    None keep the numbers; a mapping is the table; anything else is a table file read with
    ``names`` (``load_label_table``).
    """
    if choice is None or choice == "korvex":
        return None
    run_names = city_label_names() if names is None else names
    if choice == "semantic-kitti":
        return semantic_kitti_table(run_names)
    if isinstance(choice, Mapping):
        return {int(label): int(value) for label, value in choice.items()}
    return load_label_table(choice, run_names, 0xFFFF)


def load_label_table(
    path: str | os.PathLike[str], names: Mapping[int, str], top: int
) -> dict[int, int]:
    """label -> value (0..``top``) of the table file at ``path``; ``names`` (the run's label names,
    ``label_names``) resolves label names. A mistake raises RuleError naming the file."""
    content = read_structured_file(path)
    if not isinstance(content, dict):
        raise RuleError(
            f"{path}: a label table is a mapping of labels to numbers, not {type(content).__name__}"
        )
    by_name = {str(name).strip().lower(): label for label, name in names.items()}
    table: dict[int, int] = {}
    for key, value in content.items():
        label = _label(key, by_name, path)
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= top:
            raise RuleError(
                f"{path}: the value of {key!r} must be a whole number 0..{top}, not {value!r}"
            )
        table[label] = value
    return table


def _label(key: Any, by_name: Mapping[str, int], path: str | os.PathLike[str]) -> int:
    if isinstance(key, int) and not isinstance(key, bool):
        return key
    text = str(key).strip()
    if text.lstrip("-").isdigit():
        return int(text)
    if text.lower() in by_name:
        return by_name[text.lower()]
    raise RuleError(
        f"{path}: {key!r} is neither a label number nor a label name "
        f"(names: {', '.join(sorted(by_name))})"
    )
