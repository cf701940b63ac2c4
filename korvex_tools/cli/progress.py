"""Progress of a run of frames: a bar on a terminal, a line every few seconds anywhere else.

A notebook, a log file or a pipe gets lines such as
``korvex-scan: 40/100 frames, 12.3 frames/s, ETA 5 s`` at most every
``interval`` seconds and one last line when the run ends, so a long run shows
that it moves wherever its stderr goes.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any, TextIO, TypeVar

Item = TypeVar("Item")
INTERVAL = 5.0  # seconds between lines off a terminal


class Progress:
    """Counts frames done and shows them on ``stream``; ``update()`` after each frame, ``close()``
    at the end.

    ``initial`` frames count as done before the run (a job that resumes); the
    rate and the ETA are of the frames done in this run, counted from the start,
    or with ``timed_from_first`` from the first frame done: the frames after it,
    over the time since it. ``set_workers(count)`` shows how many workers run.
    """

    def __init__(
        self,
        total: int,
        prog: str,
        stream: TextIO | None = None,
        enabled: bool = True,
        interval: float = INTERVAL,
        clock: Callable[[], float] = time.monotonic,
        initial: int = 0,
        timed_from_first: bool = False,
    ) -> None:
        self.total, self.prog, self.done, self.initial = total, prog, initial, initial
        self.stream = sys.stderr if stream is None else stream
        self.interval, self.clock = interval, clock
        self.enabled = enabled and total > 0
        self.began = self.started = self.last_line = self.last_done = clock()
        self.counted_from = initial  # frames done when the rate's clock started
        self.timed_from_first = timed_from_first
        self.clock_waits = timed_from_first  # for the first frame, to start the rate's clock
        self.workers: int | None = None
        self.bar: Any = None
        if self.enabled and _is_terminal(self.stream):
            from tqdm import tqdm

            self.bar = tqdm(
                total=total,
                initial=initial,
                desc=prog,
                unit="frame",
                file=self.stream,
                dynamic_ncols=True,
            )

    @property
    def n(self) -> int:
        """Frames done, as a tqdm bar names it."""
        return self.done

    def update(self, count: int = 1) -> None:
        self.done += count
        if not self.enabled:
            return
        now = self.last_done = self.clock()
        if self.bar is not None:
            self.bar.update(count)
        if self.clock_waits and count > 0:
            self.clock_waits = False
            self._restart_clock(now)
        if self.bar is not None:
            return
        if now - self.last_line >= self.interval and self.done < self.total:
            self.last_line = now
            self._line(now)

    def _restart_clock(self, now: float) -> None:
        """Count the rate and the ETA from ``now``, over the frames done from now on."""
        self.started = now
        self.counted_from = self.done
        if self.bar is not None:
            done = self.bar.n
            self.bar.reset(total=self.total)
            self.bar.n = self.bar.last_print_n = self.bar.initial = done
            self.bar.refresh()

    def set_workers(self, count: int) -> None:
        self.workers = count
        if self.bar is not None:
            self.bar.set_postfix_str(_workers(count))

    def close(self) -> None:
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.close()
        elif self.done > self.initial:
            self._line(self.clock(), final=True)
        self.enabled = False

    def wrap(self, items: Iterable[Item]) -> Iterator[Item]:
        """``items`` one by one, each counted as done when the next is asked for; closes at the
        end."""
        try:
            for item in items:
                yield item
                self.update()
        finally:
            self.close()

    def _line(self, now: float, final: bool = False) -> None:
        counted, since = self.done - self.counted_from, self.started
        if final and counted <= 0:  # nothing since the clock restarted: the whole run
            counted, since = self.done - self.initial, self.began
        # A run timed from its first frame ends its rate at its last: what follows (a pool's
        # shutdown, a manifest) is no frame's time either.
        until = self.last_done if self.timed_from_first else now
        rate = counted / max(until - since, 1e-9)
        text = f"{self.prog}: {self.done}/{self.total} frames"
        if counted > 0:
            text += f", {_rate(rate)}"
        if final:
            text += f", {_duration(now - self.began)} in all"
        elif rate > 0:
            text += f", ETA {_duration((self.total - self.done) / rate)}"
        if self.workers is not None:
            text += f", {_workers(self.workers)}"
        print(text, file=self.stream, flush=True)


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _workers(count: int) -> str:
    return f"{count} worker{'' if count == 1 else 's'}"


def _rate(frames_per_second: float) -> str:
    if frames_per_second >= 1.0:
        return f"{frames_per_second:.1f} frames/s"
    return f"{1.0 / frames_per_second:.1f} s/frame" if frames_per_second > 0 else "0 frames/s"


def _duration(seconds: float) -> str:
    seconds = max(seconds, 0.0)
    if seconds < 60:
        return f"{seconds:.0f} s" if seconds >= 10 else f"{seconds:.1f} s"
    minutes, seconds = divmod(int(round(seconds)), 60)
    if minutes < 60:
        return f"{minutes} min {seconds:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"
