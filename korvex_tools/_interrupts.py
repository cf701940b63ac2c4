"""Ctrl-C and SIGTERM, raised only where the code can take them.

Python runs a signal handler between any two bytecodes of the main thread, and the exception it
raises lands wherever that thread is. Two places where that does harm:

- inside ``concurrent.futures``: ``wait`` takes the conditions of all its futures one by one
  before its ``try``; an exception between two of them leaves the first ones held, and the pool's
  shutdown then waits for ever on a manager thread that needs one of them;
- inside a library's ``except BaseException`` (trimesh's optional imports take every exception):
  the exception is lost, and the program goes on as if no signal had come.

``deferred_signals()`` holds signals back across code of the first kind: while it lasts, a
SIGINT or SIGTERM whose handler is a Python function is only noted, and the handler runs at the
next ``checkpoint()`` (the polling loops of that code call it) or when the block ends.
``raising_signals()`` is the command line's handlers: SIGINT raises KeyboardInterrupt and SIGTERM
``Terminated``, and each signal is noted as well, so that one a library swallowed is raised again
at the next ``checkpoint()`` or ``deferred_signals()``.

Off the main thread both do nothing: signal handlers run on the main thread alone.
"""

from __future__ import annotations

import contextlib
import signal
import sys
import threading
from collections.abc import Callable, Iterator
from types import FrameType
from typing import Any

Handler = Callable[[int, FrameType | None], Any]

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the program is: whatever cleans up after Ctrl-C cleans up after it."""


class _State:
    def __init__(self) -> None:
        # While signals are deferred: the handlers held back, by signal.
        self.held: dict[int, Handler] = {}
        # A signal that came while deferred and whose handler has not run yet.
        self.pending: int | None = None
        # A signal that `raising_signals` raised for; still set if a library swallowed the raise.
        self.raised: int | None = None


_state = _State()


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def _exception_for(signum: int) -> KeyboardInterrupt:
    return Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()


@contextlib.contextmanager
def raising_signals() -> Iterator[None]:
    """SIGINT raises KeyboardInterrupt and SIGTERM ``Terminated`` for the block; each is noted.

    A signal the process ignores stays ignored."""
    if not _on_main_thread():
        yield
        return

    def on_signal(signum: int, frame: FrameType | None) -> None:
        _state.raised = signum
        raise _exception_for(signum)

    previous = {
        signum: signal.signal(signum, on_signal)
        for signum in SIGNALS
        if signal.getsignal(signum) is not signal.SIG_IGN
    }
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        _state.raised = None


def checkpoint() -> None:
    """Run the handler of a signal held back until here; raise again a signal that was swallowed.

    Called from main-line code (a polling loop), never from cleanup.
    """
    pending = _state.pending
    if pending is not None:
        _state.pending = None
        _state.held[pending](pending, sys._getframe(1))
    elif _state.raised is not None:
        raise _exception_for(_state.raised)


@contextlib.contextmanager
def deferred_signals() -> Iterator[None]:
    """Hold SIGINT and SIGTERM back for the block (see the module's docstring).

    A signal that came during the block and was not taken by a ``checkpoint()`` has its handler
    run when the block ends, unless an interrupt is already on its way out of it.
    """
    if not _on_main_thread() or _state.held:
        yield
        return
    checkpoint()
    held: dict[int, Handler] = {}
    for number in SIGNALS:
        handler = signal.getsignal(number)
        if callable(handler):
            held[number] = handler

    def note(signum: int, frame: FrameType | None) -> None:
        if _state.pending is None:
            _state.pending = signum

    for signum in held:
        signal.signal(signum, note)
    _state.held = held
    try:
        yield
    finally:
        for signum, handler in held.items():
            signal.signal(signum, handler)
        pending, _state.pending = _state.pending, None
        _state.held = {}
        if pending is not None and not isinstance(sys.exc_info()[1], KeyboardInterrupt):
            held[pending](pending, sys._getframe())
