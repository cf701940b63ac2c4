"""The exceptions for a user's mistake (bad file, bad value, unknown name): one root, ToolsError,
and a subclass per kind of input, so a caller can tell a bad scene file from a bad sensor file or a
failed write without reading the message; and how an error's text is made fit for one line."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator


class ToolsError(Exception):
    """A mistake in the input that a person can fix; its text is one line meant for them."""


class SceneFileError(ToolsError):
    """A scene file (mesh, glTF node tree, class table) that cannot be read as it is."""


class SensorFileError(ToolsError):
    """A sensor file, or a sensor or realism setting, that is refused."""


class RuleError(ToolsError):
    """A class rule, a rule file or a label name that is refused."""


class OutputError(ToolsError):
    """A file or folder the results go to that cannot be written as asked."""


def one_line(exc: BaseException) -> str:
    """The first non-empty line of ``exc``'s text with its spaces squeezed; its type's name when
    the text is empty."""
    for line in str(exc).splitlines():
        if line.strip():
            return " ".join(line.split())
    return type(exc).__name__


def file_error(
    path: str | os.PathLike[str], message: str, kind: type[ToolsError] = ToolsError
) -> ToolsError:
    """A ``kind`` of error about the file at ``path``: its text starts with the path, once."""
    prefix = f"{path}: "
    return kind(message if message.startswith(prefix) else prefix + message)


@contextlib.contextmanager
def naming_file(
    path: str | os.PathLike[str], kind: type[ToolsError] | None = None
) -> Iterator[None]:
    """Every ToolsError raised inside the block names ``path`` at its start (see ``file_error``);
    it keeps its own class, or becomes ``kind`` when that is given and the error is no ``kind``
    already."""
    try:
        yield
    except ToolsError as exc:
        raise file_error(
            path, str(exc), type(exc) if kind is None or isinstance(exc, kind) else kind
        ) from None
