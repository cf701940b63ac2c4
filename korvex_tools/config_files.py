"""Reading the small JSON and YAML files that hold sensors, rules and class tables."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

import yaml

from .errors import ToolsError


def read_structured_file(path: str | os.PathLike[str]) -> Any:
    """The content of a .json, .yaml or .yml file as plain Python data.

    Other suffixes are read as YAML, which also accepts JSON. A missing or
    unreadable file, or text that does not parse, raises ToolsError naming the file.
    """
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ToolsError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise ToolsError(f"{path}: is a folder, not a file") from None
    except (OSError, UnicodeDecodeError) as exc:
        raise ToolsError(f"{path}: cannot read: {exc}") from None
    if path.suffix.lower() == ".json":
        try:
            return json.loads(text)
        except json.JSONDecodeError as exc:
            raise ToolsError(f"{path}: not valid JSON: {exc.msg} (line {exc.lineno})") from None
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as exc:
        mark = getattr(exc, "problem_mark", None)
        where = f" (line {mark.line + 1})" if mark is not None else ""
        problem = getattr(exc, "problem", None) or "cannot parse"
        raise ToolsError(f"{path}: not valid YAML: {problem}{where}") from None
