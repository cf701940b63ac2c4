"""Rule files: a JSON or YAML file holding the list that ``Lidar.set_class_rules`` takes.

The file is checked element by element as ``rules.parse_rules`` parses it (which says what each
element may hold), so a mistake is reported with the file and its position instead of leaving the
Lidar half configured.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from .._errors import RuleError, naming_file
from .._files import read_structured_file
from .rules import parse_rules, rule_elements
from .rules import rule_label_names as rule_label_names  # where the label names used to live

if TYPE_CHECKING:
    import korvex


def load_rules(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The checked rule list of a rule file; a malformed file raises RuleError naming it."""
    with naming_file(path, RuleError):
        return check_rules(read_structured_file(path))


def check_rules(rules: Any) -> list[dict[str, Any]]:
    """``rules`` as a list of dicts, after checking every element's keys and value types."""
    return rule_elements(parse_rules(rules))


def apply_rules(lidar: korvex.Lidar, rules: list[dict[str, Any]], source: str = "rules") -> None:
    """Check ``rules`` and load them into ``lidar``; a mistake, or a pattern the kernel refuses,
    raises RuleError naming ``source``."""
    from .lidar_builder import set_rules

    with naming_file(source, RuleError):
        parsed = parse_rules(rules)
    set_rules(lidar, parsed, source)
