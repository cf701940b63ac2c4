"""Refusing unknown keys in the small files users write (rules, sensors), with a close match
suggested."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from ._errors import ToolsError


def refuse_unknown_keys(entry: Mapping[Any, Any], known: Iterable[str], what: str = "") -> None:
    """Raise ToolsError naming the first key of ``entry`` not in ``known``, and the nearest known
    key.

    ``what`` names the kind of entry in the message ("a rule", "a sensor file").
    """
    known = list(known)
    for key in entry:
        if key in known:
            continue
        hint = suggestion(str(key), known)
        where = f" of {what}" if what else ""
        raise ToolsError(
            f"unknown key `{key}`{where}{f' (did you mean `{hint}`?)' if hint else ''}; "
            f"known keys: {', '.join(sorted(known, key=str.lower))}"
        )


def suggestion(word: str, known: list[str]) -> str | None:
    """The known key ``word`` most likely meant: the same up to case, one holding it as a part
    (``name`` for ``label_name``), else the closest spelling."""
    for key in known:
        if key.lower() == word.lower():
            return key
    for key in known:
        if word.lower() in key.lower().split("_"):
            return key
    import difflib

    lowered = {key.lower(): key for key in known}
    close = difflib.get_close_matches(word.lower(), list(lowered), n=1, cutoff=0.6)
    return lowered[close[0]] if close else None
