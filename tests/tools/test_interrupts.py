"""Ctrl-C and SIGTERM held back across code that must not take them, and raised again when a
library swallowed them."""

import contextlib
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from korvex_tools._interrupts import Terminated, checkpoint, deferred_signals, raising_signals

REPO = Path(__file__).resolve().parents[2]

SIGNALS = pytest.mark.parametrize(
    "signum, raised",
    [(signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, Terminated)],
    ids=["SIGINT", "SIGTERM"],
)


def handlers():
    return signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)


def deferred(*steps):
    """Call ``steps`` one by one in a deferred block, under the command line's handlers."""
    with raising_signals(), deferred_signals():
        for step in steps:
            step()


@SIGNALS
def test_a_signal_in_a_deferred_block_is_raised_at_the_next_checkpoint(signum, raised):
    reached = []
    with pytest.raises(raised):
        deferred(lambda: signal.raise_signal(signum), lambda: reached.append(1), checkpoint)
    assert reached == [1]


@SIGNALS
def test_a_signal_no_checkpoint_took_is_raised_when_the_block_ends(signum, raised):
    with pytest.raises(raised):
        deferred(lambda: signal.raise_signal(signum))


def test_an_interrupt_leaving_the_block_is_not_followed_by_a_second_one():
    with pytest.raises(KeyboardInterrupt) as caught:
        deferred(
            lambda: signal.raise_signal(signal.SIGINT),
            lambda: signal.raise_signal(signal.SIGTERM),
            checkpoint,
        )
    assert type(caught.value) is KeyboardInterrupt


@SIGNALS
def test_a_signal_a_library_swallowed_is_raised_again(signum, raised):
    with raising_signals():
        with contextlib.suppress(BaseException):  # a library's `except BaseException`
            signal.raise_signal(signum)
        with pytest.raises(raised):
            checkpoint()
        with pytest.raises(raised), deferred_signals():
            pass
    with deferred_signals():  # the note ends with the command line's handlers
        checkpoint()


def test_the_handlers_are_the_callers_again_after_each_block():
    before = handlers()
    with raising_signals():
        installed = handlers()
        with deferred_signals():
            assert handlers() != installed
        assert handlers() == installed
    assert handlers() == before


def test_a_handler_of_the_callers_own_runs_at_the_checkpoint():
    seen = []
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: seen.append(signum))
    try:
        with deferred_signals():
            signal.raise_signal(signal.SIGTERM)
            assert seen == []
            checkpoint()
            assert seen == [signal.SIGTERM]
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_an_ignored_signal_stays_ignored():
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with raising_signals(), deferred_signals():
            assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
            signal.raise_signal(signal.SIGINT)
            checkpoint()
    finally:
        signal.signal(signal.SIGINT, previous)


def test_off_the_main_thread_the_blocks_change_nothing():
    before, failures = handlers(), []

    def body():
        try:
            with raising_signals(), deferred_signals():
                checkpoint()
        except BaseException as exc:
            failures.append(exc)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    assert failures == [] and handlers() == before


def test_sigterm_during_the_trimesh_import_is_raised_once_trimesh_is_whole():
    # trimesh takes every exception around its optional imports: SIGTERM raised inside one was
    # lost, and the command went on to the end (or failed later in trimesh with a TypeError).
    script = textwrap.dedent(
        """
        import signal, sys
        assert "trimesh" not in sys.modules and "scipy.optimize" not in sys.modules

        class SignalOnScipyImport:
            def find_spec(self, name, path=None, target=None):
                if name == "scipy.optimize":
                    sys.meta_path.remove(self)
                    signal.raise_signal(signal.SIGTERM)
                return None

        from korvex_tools._interrupts import Terminated, raising_signals
        from korvex_tools.scene.trimesh_import import import_trimesh

        sys.meta_path.insert(0, SignalOnScipyImport())
        with raising_signals():
            try:
                import_trimesh()
            except Terminated:
                print("terminated")
        print(len(import_trimesh().creation.icosphere(subdivisions=1).faces))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], cwd=REPO, capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout.split()) == (0, ["terminated", "80"]), done.stderr
