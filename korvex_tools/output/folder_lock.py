"""One run at a time in an output folder: the folder itself held by an exclusive ``flock``.

A run (``korvex-scan``, or a dataset job's driver) holds its output folder from its first write to
its end, so that two runs into one folder never interleave their frames. The lock is on the folder
and not on a file in it, so a run leaves nothing behind; the kernel drops it when the process ends,
however it ends. A file system without locks for folders gives none, and the run goes on.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
from collections.abc import Iterator
from pathlib import Path

from .._errors import OutputError, file_error


@contextlib.contextmanager
def holding_folder(folder: str | os.PathLike[str]) -> Iterator[None]:
    """Hold ``folder`` (which exists) for the block; OutputError when another run holds it."""
    handle = os.open(Path(folder), os.O_RDONLY | os.O_DIRECTORY)
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise file_error(
                folder,
                "another run is writing this folder; wait for it to end, or write to another "
                "folder",
                OutputError,
            ) from None
        except OSError:
            pass  # no locks on folders here
        yield
    finally:
        os.close(handle)
