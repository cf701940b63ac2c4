"""Files as the tools read and write them: atomic writes, and the small JSON and YAML files that
hold sensors, rules, class tables and frames.

An atomic write goes to a temporary name in the target's folder and is renamed into place: a
reader, or a crash, never sees a half-written file; the final name appears only once the content
is complete, and a failed write leaves nothing. A process killed while it writes (SIGKILL, a
lost node) leaves its temporary file (or folder: a ROS 2 bag is staged in one),
``.NAME.XXXX.PID-MACHINE.part``; ``remove_stale_parts``
removes those of writers that have ended, and never one that a live writer holds, and every
writer removes them from the folder it writes in the first time the process writes there;
``remove_abandoned_parts`` removes those of given targets whose writes no longer count. A write
that fails raises OutputError naming the target, never the temporary name.
"""

from __future__ import annotations

import contextlib
import fcntl
import functools
import hashlib
import io
import json
import os
import re
import shutil
import socket
import tempfile
import time
from collections.abc import Collection, Hashable, Iterator
from pathlib import Path
from typing import Any, BinaryIO

from ._errors import OutputError, file_error, one_line

# A temporary name ends in the writer's pid and machine:
# ".frame_0001.ply.k2j4x9.4711-3fa2c19e.part".
_PART_NAME = re.compile(r"\.(?P<pid>\d+)-(?P<machine>[0-9a-f]{8})\.part$")
_PART_TARGET = re.compile(r"^\.(?P<target>.+)\.[^.]+\.\d+-[0-9a-f]{8}\.part$")
# A temporary file whose writer cannot be asked (another machine, an older name) is stale once
# it has not changed for this long; a live writer's file is locked anyway.
STALE_AFTER = 600.0


@contextlib.contextmanager
def atomic_file(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """A binary file object to write ``path``'s content into; renamed to ``path`` on success.

    A write that fails (a full disk, a folder at ``path``) raises OutputError naming ``path``
    and leaves neither ``path`` changed nor the temporary file.
    """
    target = Path(path)
    temporary, handle = held_part(target)
    stream: _PartStream | None = None
    try:
        give_plain_mode(handle)
        stream = _PartStream(io.FileIO(handle, "wb"))
        with stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, target)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if stream is None:
            os.close(handle)
        failure = stream.failure if stream is not None else None
        if isinstance(exc, OSError) or (failure is not None and isinstance(exc, Exception)):
            raise write_error(target, failure or exc) from exc
        raise


class _PartStream(io.BufferedWriter):
    """The stream of an atomic write; it keeps the first error of its writes, since a library
    writing through it may raise an error of its own in its place (lazrs: "IoError: Failed to
    call write" for a full disk)."""

    failure: OSError | None = None

    def write(self, data: Any) -> int:
        try:
            return super().write(data)
        except OSError as exc:
            self.failure = self.failure or exc
            raise

    def flush(self) -> None:
        try:
            super().flush()
        except OSError as exc:
            self.failure = self.failure or exc
            raise


def write_error(target: str | os.PathLike[str], exc: BaseException) -> OutputError:
    """OutputError for a write of ``target`` that failed with ``exc``: ``target: reason``, the
    reason without the temporary name an OSError may carry."""
    reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else one_line(exc)
    return OutputError(f"{target}: {reason}")


def held_part(target: Path, folder: bool = False) -> tuple[Path, int]:
    """A new temporary file (or folder) beside ``target``, named as the module's docstring says,
    and an open descriptor of it that holds its lock.

    The writer keeps the descriptor open until the part is renamed into place or removed (the
    kernel drops the lock when the writer ends, however it ends), so no other run takes the
    part for stale meanwhile. Raises OutputError naming ``target`` when the part cannot be made.
    """
    prefix, suffix = f".{target.name}.", f".{os.getpid()}-{_machine()}.part"
    where = target.parent or Path(".")
    _sweep_once(where)
    try:
        if folder:
            path = Path(tempfile.mkdtemp(suffix, prefix, where))
            handle = os.open(path, os.O_RDONLY)
        else:
            handle, name = tempfile.mkstemp(suffix, prefix, where)
            path = Path(name)
    except OSError as exc:
        # Named after the file asked for (a missing or read-only folder), not the temporary one.
        raise write_error(target, exc) from None
    with contextlib.suppress(OSError):
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return path, handle


# The folders this process has written in, each swept of stale temporary files once.
_swept: set[str] = set()


def _sweep_once(folder: Path) -> None:
    """Remove the stale temporary files of this module's naming in ``folder``, the first time
    this process writes there: a recording outside a run's output folder, or a run that writes
    no point clouds, leaves no killed run's part for ever. Best effort: a file that cannot be
    judged or removed stays, and the write goes on."""
    key = os.path.abspath(folder)
    if key in _swept:
        return
    _swept.add(key)
    try:
        parts = [p for p in folder.glob(".*.part") if _PART_TARGET.match(p.name) is not None]
    except OSError:
        return
    for path in parts:
        with contextlib.suppress(OSError):
            if _is_stale(path):
                _remove_part(path)


def give_plain_mode(handle: int) -> None:
    """Give the temporary file open as ``handle`` the mode a plain open() would (the umask's):
    mkstemp makes it private, and the rename keeps the mode."""
    os.fchmod(handle, 0o666 & ~_current_umask())


def _current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def remove_stale_parts(folder: str | os.PathLike[str]) -> list[Path]:
    """Delete the temporary files in ``folder`` whose writers have ended; returns them.

    A file is kept while its writer holds its lock, or while the writer is a live process of
    this machine (it may not have taken the lock yet). A file written on another machine, or
    named as older versions named them, goes once unlocked and unchanged for ``STALE_AFTER``.
    """
    removed = []
    for path in Path(folder).glob(".*.part"):
        if _is_stale(path):
            with contextlib.suppress(FileNotFoundError):
                _remove_part(path)
                removed.append(path)
    return removed


def remove_abandoned_parts(
    folder: str | os.PathLike[str], targets: Collection[str], wait: float
) -> list[Path]:
    """Delete the temporary files in ``folder`` of writes to ``targets`` that no longer count;
    returns them.

    For the owner of those names once it waits for none of their writes: a writer lost with its
    node (or its connection) may still be at work. Writers still alive get up to ``wait`` seconds
    to end, so that a write about to finish lands whole; the files left then go, and a writer
    that is still at work fails to rename its own, as if it had been lost a moment earlier.
    """
    wanted = set(targets)
    parts = [
        path
        for path in Path(folder).glob(".*.part")
        if (name := _PART_TARGET.match(path.name)) is not None and name["target"] in wanted
    ]
    deadline = time.monotonic() + wait
    while any(path.exists() and not _is_stale(path) for path in parts):
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
    removed = []
    for path in parts:
        with contextlib.suppress(FileNotFoundError):
            _remove_part(path)
            removed.append(path)
    return removed


def _remove_part(path: Path) -> None:
    """Delete a temporary file, or a folder that a writer of a folder (a ROS 2 bag) staged."""
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


def _is_stale(path: Path) -> bool:
    try:
        handle = os.open(path, os.O_RDONLY)
    except OSError:  # gone meanwhile (renamed into place), or not ours to read
        return False
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        except OSError:  # a file system without locks: the name has to tell
            pass
        writer = _PART_NAME.search(path.name)
        if writer is not None and writer["machine"] == _machine():
            return not _process_exists(int(writer["pid"]))
        return time.time() - os.fstat(handle).st_mtime > STALE_AFTER
    finally:
        os.close(handle)


def _process_exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process
        return True
    return not _is_zombie(pid)


def _is_zombie(pid: int) -> bool:
    """Whether ``pid`` has ended but not been reaped (its parent killed, say, and no reaper
    adopting it): it writes nothing any more, though signals still reach its pid."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text(encoding="ascii", errors="replace")
    except OSError:
        return False
    # The state follows the command name, which is in parentheses and may hold any character.
    return stat[stat.rfind(")") + 2 :][:1] in ("Z", "X")


@functools.cache
def _machine() -> str:
    """Eight hex digits for this machine since its last boot, as its pid numbers go: a pid of
    another host, container or boot never matches."""
    try:
        boot = Path("/proc/sys/kernel/random/boot_id").read_text(encoding="ascii").strip()
    except OSError:
        boot = ""
    return hashlib.sha256(f"{socket.gethostname()}/{boot}".encode()).hexdigest()[:8]


def read_structured_file(path: str | os.PathLike[str]) -> Any:
    """The content of a .json, .yaml or .yml file as plain Python data.

    Other suffixes are read as YAML, which also accepts JSON. A YAML file is read as its JSON
    twin would be: a mapping's keys are the text the file holds (``No``, ``0123`` and ``1.10``
    stay those words, not False, 83 and 1.1), a number with an exponent is a number (``-1e1``,
    which YAML 1.1 takes for text without a dot), and a whole number with leading zeros is
    decimal (``010`` is 10, not YAML 1.1's octal 8). A key given twice in one mapping is
    refused, in either form. A missing or unreadable file, or text that does not parse, raises
    ToolsError naming the file.
    """
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise file_error(path, "no such file") from None
    except IsADirectoryError:
        raise file_error(path, "is a folder, not a file") from None
    except (OSError, UnicodeDecodeError) as exc:
        raise file_error(path, f"cannot read: {exc}") from None
    if path.suffix.lower() == ".json":
        try:
            return json.loads(text, object_pairs_hook=_json_object)
        except json.JSONDecodeError as exc:
            raise file_error(path, f"not valid JSON: {exc.msg} (line {exc.lineno})") from None
        except RecursionError:
            raise file_error(path, "not valid JSON: nested too deeply") from None
        except _DuplicateKey as exc:
            raise file_error(path, str(exc)) from None
    import yaml

    try:
        # A subclass of SafeLoader: it builds plain data only, like yaml.safe_load.
        return yaml.load(text, Loader=_yaml_loader())
    except RecursionError:
        raise file_error(path, "not valid YAML: nested too deeply") from None
    except _DuplicateKey as exc:
        raise file_error(path, str(exc)) from None
    except yaml.YAMLError as exc:
        mark = getattr(exc, "problem_mark", None)
        where = f" (line {mark.line + 1})" if mark is not None else ""
        problem = getattr(exc, "problem", None) or "cannot parse"
        raise file_error(path, f"not valid YAML: {problem}{where}") from None


class _DuplicateKey(Exception):
    """A key given twice in one mapping of a file."""

    def __init__(self, key: Any, line: int | None = None) -> None:
        where = f" (line {line})" if line is not None else ""
        super().__init__(f"the key `{key}` is given twice in one mapping{where}")


def _json_object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    mapping: dict[str, Any] = {}
    for key, value in pairs:
        if key in mapping:
            raise _DuplicateKey(key)
        mapping[key] = value
    return mapping


# A float as JSON and YAML 1.2 write it, with an exponent and no dot needed; YAML 1.1's own form
# takes the rest. Matched after YAML 1.1's int and float forms, so it changes nothing they read.
_EXPONENT_FLOAT = re.compile(r"^[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)[eE][-+]?[0-9]+$")
# A whole number with leading zeros, which YAML 1.1 reads as octal when its digits allow (010 is
# 8, 019 is text) and YAML 1.2 and people as decimal: decimal here.
_LEADING_ZEROS = re.compile(r"^[-+]?0[0-9_]+$")


@functools.cache
def _yaml_loader() -> Any:
    """PyYAML's SafeLoader, reading keys as written, exponent floats as numbers and refusing a
    key given twice (made on first use: importing yaml takes a while)."""
    import yaml

    class Loader(yaml.SafeLoader):
        def construct_mapping(self, node: Any, deep: bool = False) -> dict[Any, Any]:
            if not isinstance(node, yaml.MappingNode):
                return super().construct_mapping(node, deep)
            # The file's own keys first, before merged ones (`<<`) join them: a key may
            # override a merged one, but not another of its own mapping.
            seen: set[Any] = set()
            for key_node, _ in node.value:
                if key_node.tag == "tag:yaml.org,2002:merge":
                    continue
                key = self.construct_key(key_node, deep)
                if key in seen:
                    raise _DuplicateKey(key, key_node.start_mark.line + 1)
                seen.add(key)
            self.flatten_mapping(node)
            mapping: dict[Any, Any] = {}
            for key_node, value_node in node.value:
                mapping[self.construct_key(key_node, deep)] = self.construct_object(
                    value_node, deep=deep
                )
            return mapping

        def construct_yaml_int(self, node: Any) -> int:
            text = self.construct_scalar(node)
            if _LEADING_ZEROS.match(text):
                return int(text.replace("_", ""), 10)
            return int(super().construct_yaml_int(node))

        def construct_key(self, node: Any, deep: bool) -> Any:
            if isinstance(node, yaml.ScalarNode):
                return node.value
            key = self.construct_object(node, deep=deep)
            if not isinstance(key, Hashable):
                raise yaml.constructor.ConstructorError(
                    "while constructing a mapping", None, "found unhashable key", node.start_mark
                )
            return key

    Loader.add_implicit_resolver("tag:yaml.org,2002:float", _EXPONENT_FLOAT, list("-+0123456789."))
    Loader.add_implicit_resolver("tag:yaml.org,2002:int", _LEADING_ZEROS, list("-+0"))
    Loader.add_constructor("tag:yaml.org,2002:int", Loader.construct_yaml_int)
    return Loader
