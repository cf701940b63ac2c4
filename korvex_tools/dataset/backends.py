"""Where the frames of a dataset job are scanned: a local process pool, or Ray actors on a cluster.

A backend takes frames (``submit``) while it ``has_room`` and hands back
finished ones one by one (``wait``): a ``FrameResult``, or the exception
that lost the frame; the driver decides what to retry. Both keep two frames
per worker in flight, so a worker never waits for the driver between frames.

Local: ``concurrent.futures.ProcessPoolExecutor`` (processes forked from a
fork server) whose initializer builds one ``FrameWorker`` per process. A
worker that dies breaks the whole pool: every frame in flight comes back
failed, and the next submit starts a new pool. Workers end with the driver,
however it ends.

Ray: see ``ray_backend``. What both are: ``backend_protocol``.
"""

from __future__ import annotations

import concurrent.futures as futures
import multiprocessing
import os
import sys
from collections import deque

from .._errors import ToolsError
from .._interrupts import checkpoint
from ..scene.scene import Scene
from .backend_protocol import IN_FLIGHT_PER_WORKER, Backend, Outcome, default_workers
from .startup import WorkerStartError
from .workers import FrameResult, FrameTask, WorkerSettings, init_local_worker, scan_local

# How often a local driver waiting for frames looks for Ctrl-C or SIGTERM.
POLL_SECONDS = 0.1


class LocalBackend:
    """A pool of ``workers`` processes, each with a Lidar pinned to ``cpus_per_worker`` CPUs."""

    def __init__(
        self,
        scene: Scene,
        settings: WorkerSettings,
        workers: int,
        cpus_per_worker: int,
        retries: int,
    ) -> None:
        self.workers = workers
        self.slots = IN_FLIGHT_PER_WORKER * workers
        self._initargs = (scene, settings, cpus_per_worker)
        self._pool: futures.ProcessPoolExecutor | None = None
        # Each frame in flight with the pool it went to: only the current pool's breakdown drops it.
        self._pending: dict[
            futures.Future[FrameResult], tuple[FrameTask, futures.ProcessPoolExecutor]
        ] = {}
        self._done: deque[tuple[FrameTask, Outcome]] = deque()
        # Pools started in a row without a frame coming back; past this the workers cannot start.
        self._fresh_pools = 0
        self._pool_limit = retries + 1

    @property
    def in_flight(self) -> int:
        return len(self._pending) + len(self._done)

    @property
    def running(self) -> int:
        return self.workers if self._pool is not None else 0

    def has_room(self) -> bool:
        return self.in_flight < self.slots

    def _live_pool(self) -> futures.ProcessPoolExecutor:
        if self._pool is None:
            self._fresh_pools += 1
            if self._fresh_pools > self._pool_limit:
                raise ToolsError(
                    f"the local workers died {self._pool_limit} times in a row without scanning "
                    "a frame"
                )
            self._pool = futures.ProcessPoolExecutor(
                max_workers=self.workers,
                mp_context=_WorkerContext(),
                initializer=init_local_worker,
                initargs=self._initargs,
            )
        return self._pool

    def submit(self, task: FrameTask) -> None:
        pool = self._live_pool()
        try:
            future = pool.submit(scan_local, task)
        except futures.BrokenExecutor as exc:
            self._drop_pool(pool)
            self._done.append((task, exc))
            return
        self._pending[future] = (task, pool)

    def wait(self) -> tuple[FrameTask, Outcome]:
        while not self._done and self._pending:
            # A short wait, so that a signal held back meanwhile is taken soon after it comes.
            finished, _ = futures.wait(
                self._pending, timeout=POLL_SECONDS, return_when=futures.FIRST_COMPLETED
            )
            checkpoint()
            for future in sorted(finished, key=lambda f: self._pending[f][0].index):
                task, pool = self._pending.pop(future)
                error = future.exception()
                if isinstance(error, WorkerStartError):
                    raise error.for_driver("a local worker")
                if error is None:
                    self._fresh_pools = 0
                    self._done.append((task, future.result()))
                else:
                    if isinstance(error, futures.BrokenExecutor):
                        self._drop_pool(pool)
                    self._done.append((task, error))
        return self._done.popleft()

    def _drop_pool(self, pool: futures.ProcessPoolExecutor) -> None:
        """Forget a broken pool; the next submit starts a new one."""
        if self._pool is pool:
            pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None

    def close(self) -> None:
        """Stop the pool: frames not started are dropped, frames being scanned finish first."""
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None
        self._pending.clear()
        self._done.clear()


# Thread pools of numeric libraries a worker may load (OpenBLAS through NumPy, OpenMP, MKL).
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


class _WorkerProcess(multiprocessing.context.ForkServerProcess):
    """A worker forked from the fork server, which has imported the worker code once.

    Forked from there and not from this process, whose threads (a Lidar's
    pool, a progress bar) a fork would copy half-way. The server starts with
    the first worker; it gets one thread for NumPy's linear algebra (the
    libraries read these variables once, when they load), so that it has no
    threads to fork and a worker's few small matrix products do not crowd the
    CPUs it is pinned to with a pool sized for the whole machine. Variables
    that the user set are kept. The server imports the worker code before it
    is told this process's module path, so it gets that path as PYTHONPATH:
    workers run the same korvex_tools as the driver.
    """

    def start(self) -> None:
        wanted = {name: "1" for name in THREAD_VARIABLES if name not in os.environ}
        wanted["PYTHONPATH"] = os.pathsep.join(entry for entry in sys.path if entry)
        before = {name: os.environ.get(name) for name in wanted}
        os.environ.update(wanted)
        try:
            super().start()
        finally:
            for name, value in before.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

    def terminate(self) -> None:
        # The pool ends its workers so only once it is broken (a worker died): a worker killed
        # while it waited for a frame held the frame queue's lock, and the others wait for that
        # lock for ever. The workers ignore SIGTERM (a group's SIGTERM is for the driver), and a
        # SIGTERM would leave the pool's shutdown waiting for them: they get SIGKILL.
        self.kill()


class _WorkerContext(multiprocessing.context.ForkServerContext):
    Process = _WorkerProcess

    def __init__(self) -> None:
        super().__init__()
        self.set_forkserver_preload(["korvex_tools.dataset.fork_server"])


def check_backend(name: str, address: str | None) -> None:
    if name not in ("local", "ray"):
        raise ToolsError(f"unknown backend {name!r} (known: local, ray)")
    if name == "local" and address is not None:
        raise ToolsError("--address joins a Ray cluster; it needs --backend ray")


def make_backend(
    name: str,
    scene: Scene,
    settings: WorkerSettings,
    workers: int | None,
    cpus_per_worker: int,
    retries: int,
    address: str | None,
    frames: int,
) -> Backend:
    """The backend ``name`` with at most ``frames`` workers (no more than frames to scan)."""
    check_backend(name, address)
    if name == "ray":
        from .ray_backend import RayBackend

        return RayBackend(scene, settings, workers, cpus_per_worker, retries, address, frames)
    workers = min(workers or default_workers(cpus_per_worker), frames)
    return LocalBackend(scene, settings, workers, cpus_per_worker, retries)
