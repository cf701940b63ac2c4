"""The one exception type for a user's mistake (bad file, bad value, unknown name), and how an
error's text is made fit for one line of a message."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator


class ToolsError(Exception):
    """A mistake in the input that a person can fix; its text is one line meant for them."""


def one_line(exc: BaseException) -> str:
    """The first non-empty line of ``exc``'s text with its spaces squeezed; its type's name when
    the text is empty."""
    for line in str(exc).splitlines():
        if line.strip():
            return " ".join(line.split())
    return type(exc).__name__


def file_error(path: str | os.PathLike[str], message: str) -> ToolsError:
    """A ToolsError about the file at ``path``: its text starts with the path, once."""
    prefix = f"{path}: "
    return ToolsError(message if message.startswith(prefix) else prefix + message)


@contextlib.contextmanager
def naming_file(path: str | os.PathLike[str]) -> Iterator[None]:
    """Every ToolsError raised inside the block names ``path`` at its start (see ``file_error``)."""
    try:
        yield
    except ToolsError as exc:
        raise file_error(path, str(exc)) from None
