"""What every backend of a dataset job is: the protocol the driver feeds frames through, what a
frame comes back as, and how many workers and frames in flight it has. Both backends import this;
neither imports the other.
"""

from __future__ import annotations

import os
from typing import Protocol

from .workers import FrameResult, FrameTask

# Frames each worker holds, so that a worker never waits for the driver between frames.
IN_FLIGHT_PER_WORKER = 2

# A finished frame: its result, or the exception that lost it.
Outcome = FrameResult | BaseException


class Backend(Protocol):
    workers: int

    @property
    def in_flight(self) -> int: ...

    @property
    def running(self) -> int:
        """Workers up and taking frames now."""
        ...

    def has_room(self) -> bool: ...

    def submit(self, task: FrameTask) -> None: ...

    def wait(self) -> tuple[FrameTask, Outcome] | None: ...

    def close(self) -> None: ...


def default_workers(cpus_per_worker: int) -> int:
    """Workers that fit this machine's CPUs (its affinity mask) at ``cpus_per_worker`` each."""
    return max(1, len(os.sched_getaffinity(0)) // max(1, cpus_per_worker))
