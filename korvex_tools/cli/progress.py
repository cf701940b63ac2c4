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
    rate and the ETA are of the frames done in this run.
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
    ) -> None:
        self.total, self.prog, self.done, self.initial = total, prog, initial, initial
        self.stream = sys.stderr if stream is None else stream
        self.interval, self.clock = interval, clock
        self.enabled = enabled and total > 0
        self.started = self.last_line = clock()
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
        if self.bar is not None:
            self.bar.update(count)
            return
        now = self.clock()
        if now - self.last_line >= self.interval and self.done < self.total:
            self.last_line = now
            self._line(now)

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
        elapsed = max(now - self.started, 1e-9)
        rate = (self.done - self.initial) / elapsed
        text = f"{self.prog}: {self.done}/{self.total} frames, {_rate(rate)}"
        if final:
            text += f", {_duration(elapsed)} in all"
        elif rate > 0:
            text += f", ETA {_duration((self.total - self.done) / rate)}"
        print(text, file=self.stream, flush=True)


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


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
