"""Where the frames of a dataset job are scanned: a local process pool, or Ray actors on a cluster.

A backend takes frames (``submit``) up to ``slots`` at a time and hands back
finished ones one by one (``wait``): a ``FrameResult``, or the exception
that lost the frame; the driver decides what to retry. Both keep two frames
per worker in flight, so a worker never waits for the driver between frames.

Local: ``concurrent.futures.ProcessPoolExecutor`` (processes forked from a
fork server) whose initializer builds one ``FrameWorker`` per process. A
worker that dies breaks the whole pool: every frame in flight comes back
failed, and the next submit starts a new pool.

Ray: the scene goes into the object store once (``ray.put``); each actor
builds its own Lidar from it. An actor that dies is restarted by Ray
(``max_restarts``) and its frames in flight are retried on it
(``max_task_retries``); one that is gone for good is replaced.
"""

from __future__ import annotations

import concurrent.futures as futures
import contextlib
import multiprocessing
import os
import sys
from collections import deque
from pathlib import Path
from typing import Any, Protocol

from .._errors import ToolsError, one_line
from ..scene.scene import Scene
from .workers import (
    FrameResult,
    FrameTask,
    FrameWorker,
    WorkerSettings,
    init_local_worker,
    pin_to_cpus,
    scan_local,
)

IN_FLIGHT_PER_WORKER = 2

Outcome = FrameResult | BaseException


class Backend(Protocol):
    workers: int
    slots: int

    @property
    def in_flight(self) -> int: ...

    def submit(self, task: FrameTask) -> None: ...

    def wait(self) -> tuple[FrameTask, Outcome]: ...

    def close(self) -> None: ...


def default_workers(cpus_per_worker: int) -> int:
    """Workers that fit this machine's CPUs (its affinity mask) at ``cpus_per_worker`` each."""
    return max(1, len(os.sched_getaffinity(0)) // max(1, cpus_per_worker))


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
        if not self._done:
            finished, _ = futures.wait(self._pending, return_when=futures.FIRST_COMPLETED)
            for future in sorted(finished, key=lambda f: self._pending[f][0].index):
                task, pool = self._pending.pop(future)
                error = future.exception()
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


class _WorkerContext(multiprocessing.context.ForkServerContext):
    Process = _WorkerProcess

    def __init__(self) -> None:
        super().__init__()
        self.set_forkserver_preload(["korvex_tools.dataset.workers"])


def import_ray() -> Any:
    try:
        import ray
    except ImportError:
        raise ToolsError(
            "the ray backend needs Ray: pip install 'korvex[cluster]' (or pip install ray), "
            "or use --backend local"
        ) from None
    return ray


class RayBackend:
    """``workers`` actors of ``cpus_per_worker`` CPUs each on a Ray cluster, fed frames as they
    finish.

    Joins the cluster at ``address`` (or the one this process is already
    connected to); without either it starts a local Ray instance with
    ``workers * cpus_per_worker`` CPUs, and shuts it down on ``close``. When it
    connects, it ships this process's korvex_tools to the workers, so that
    driver and workers run the same code; a process connected already has
    the workers import korvex_tools as they find it.
    """

    def __init__(
        self,
        scene: Scene,
        settings: WorkerSettings,
        workers: int | None,
        cpus_per_worker: int,
        retries: int,
        address: str | None = None,
        frames: int = 1,
    ) -> None:
        ray = self._ray = import_ray()
        self._started = False
        if not ray.is_initialized():
            # The workers get this process's korvex_tools (the native korvex must be on every node).
            shipped = {"py_modules": [str(Path(__file__).resolve().parents[1])]}
            if address is None:
                # "local": a new instance of our own, never one that happens to run on this machine.
                cpus = min(workers or default_workers(cpus_per_worker), frames) * cpus_per_worker
                ray.init(
                    address="local",
                    num_cpus=cpus,
                    include_dashboard=False,
                    logging_level="warning",
                    runtime_env=shipped,
                )
            else:
                try:
                    ray.init(address=address, logging_level="warning", runtime_env=shipped)
                except (ConnectionError, ValueError, RuntimeError) as exc:
                    raise ToolsError(f"cannot join the Ray cluster at {address}: {exc}") from None
            self._started = True
        largest = max(
            (node["Resources"].get("CPU", 0) for node in ray.nodes() if node.get("Alive")),
            default=0,
        )
        if largest < cpus_per_worker:
            self._shutdown()
            raise ToolsError(
                f"no node of the Ray cluster has {cpus_per_worker} CPUs for a worker "
                f"(the largest has {largest:g})"
            )
        if workers is None:
            total = int(ray.cluster_resources().get("CPU", cpus_per_worker))
            workers = max(1, total // cpus_per_worker)
        workers = min(workers, frames)
        self.workers = workers
        self.slots = IN_FLIGHT_PER_WORKER * workers
        self._cpus = cpus_per_worker
        self._retries = retries
        self._scene_ref = ray.put(scene)
        self._settings = settings
        self._actor_class = ray.remote(RayFrameWorker)
        self._actors: list[Any] = [self._new_actor() for _ in range(workers)]
        self._load = [0] * workers
        self._refs: dict[Any, tuple[FrameTask, int, Any]] = {}
        # Actors replaced so far; past the limit the workers are taken as unable to run.
        self._replaced = 0
        self._replace_limit = (retries + 1) * workers

    @property
    def in_flight(self) -> int:
        return len(self._refs)

    def _new_actor(self) -> Any:
        return self._actor_class.options(
            num_cpus=self._cpus,
            max_restarts=self._retries,
            max_task_retries=self._retries,
            scheduling_strategy="SPREAD",
        ).remote(self._settings, self._cpus)

    def submit(self, task: FrameTask) -> None:
        slot = min(range(len(self._actors)), key=self._load.__getitem__)
        actor = self._actors[slot]
        ref = actor.scan.remote(task, [self._scene_ref])
        self._load[slot] += 1
        self._refs[ref] = (task, slot, actor)

    def wait(self) -> tuple[FrameTask, Outcome]:
        ray = self._ray
        (ref,), _ = ray.wait(list(self._refs), num_returns=1)
        task, slot, actor = self._refs.pop(ref)
        if self._actors[slot] is actor:
            self._load[slot] -= 1
        try:
            return task, ray.get(ref)
        except ray.exceptions.RayTaskError as exc:
            # An exception in the frame itself (a full disk, say): the actor lives on.
            cause = exc.cause if isinstance(exc.cause, BaseException) else exc
            return task, cause
        except getattr(ray.exceptions, "ActorUnavailableError", ()) as exc:
            # Out of reach for a moment: the frame is tried again, the actor kept (older Rays lack
            # the type).
            return task, exc
        except ray.exceptions.RayActorError as exc:
            self._replace(slot, actor, exc)
            return task, exc
        except ray.exceptions.RayError as exc:
            return task, exc

    def _replace(self, slot: int, actor: Any, error: BaseException) -> None:
        """A new actor in ``slot`` for one gone for good (once, however many frames it had)."""
        if self._actors[slot] is not actor:
            return
        self._replaced += 1
        if self._replaced > self._replace_limit:
            raise ToolsError(f"the Ray workers keep dying or cannot start: {one_line(error)}")
        self._ray.kill(actor, no_restart=True)
        self._actors[slot] = self._new_actor()
        self._load[slot] = 0

    def close(self) -> None:
        ray = self._ray
        for actor in self._actors:
            # Ray raises several kinds for an actor that is gone already, which is what is wanted.
            with contextlib.suppress(Exception):
                ray.kill(actor, no_restart=True)
        self._actors.clear()
        self._refs.clear()
        self._shutdown()

    def _shutdown(self) -> None:
        if self._started:
            self._ray.shutdown()
            self._started = False


class RayFrameWorker:
    """The Ray actor: pinned to as many CPUs as Ray gave it, it builds its FrameWorker on its first
    frame.

    The scene's reference comes with every frame, inside a list so that Ray
    hands over the reference and not the scene: the actor fetches the scene
    once, when it builds its Lidar, and again after a restart. Nothing of the
    object store is in its constructor's arguments.
    """

    def __init__(self, settings: WorkerSettings, cpus: int) -> None:
        import ray

        assigned = ray.get_runtime_context().get_assigned_resources().get("CPU", cpus)
        self.cpus = pin_to_cpus(max(1, int(round(assigned))))
        self.settings = settings
        self.worker: FrameWorker | None = None

    def scan(self, task: FrameTask, scene_ref: list[Any]) -> FrameResult:
        if self.worker is None:
            import ray

            self.worker = FrameWorker(ray.get(scene_ref[0]), self.settings, len(self.cpus))
        return self.worker.scan(task)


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
        return RayBackend(scene, settings, workers, cpus_per_worker, retries, address, frames)
    workers = min(workers or default_workers(cpus_per_worker), frames)
    return LocalBackend(scene, settings, workers, cpus_per_worker, retries)
