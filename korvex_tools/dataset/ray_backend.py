"""The Ray backend of a dataset job: actors on the nodes of a cluster, fed frames as they finish.

The scene goes into the object store once (``ray.put``); each actor builds its
own Lidar from it when it starts. Frames go only to actors known to be up: an
actor is up once its ``ready`` call has returned (it has built its Lidar), and
it is no longer up as soon as a frame of it comes back lost.

Actors are not restarted by Ray, and their frames are not retried on them:
when a node is lost, a restart would wait for CPUs that the nodes left may not
have, and the frames held by it would wait with it. Instead a lost frame
comes back to the driver at once and goes to an actor that is up, and a dead
actor is replaced by a new one that gets frames once it is up (when a node has
CPUs for it). An actor that is out of reach for a while is asked again until
it answers or is declared dead. When no actor is up, the job waits only while
the cluster still has a node with CPUs enough for one, and never longer than
``NO_WORKER_TIMEOUT``: then it fails with a clear error, and the frames done
so far stay in the manifest.
"""

from __future__ import annotations

import contextlib
import socket
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .._errors import ToolsError, one_line
from .._interrupts import checkpoint
from ..scene.scene import Scene
from .backend_protocol import IN_FLIGHT_PER_WORKER, Outcome, default_workers
from .startup import WorkerStartError
from .workers import FrameResult, FrameTask, FrameWorker, WorkerSettings, pin_to_cpus

# How long the driver waits for any event before it looks at the cluster again.
POLL_SECONDS = 1.0
# How long a job without a single actor up waits for one (nodes joining, CPUs freed).
NO_WORKER_TIMEOUT = 120.0
# How long the head of a cluster has to answer before it counts as unreachable.
CONNECT_TIMEOUT = 5.0


def import_ray() -> Any:
    try:
        import ray
    except ImportError:
        raise ToolsError(
            "the ray backend needs Ray: pip install 'korvex[cluster]' (or pip install ray), "
            "or use --backend local"
        ) from None
    return ray


@dataclass(eq=False)
class _Actor:
    """One actor as the driver sees it: up (``ready``) or asked whether it is (``probe``)."""

    handle: Any
    probe: Any = None
    ready: bool = False
    load: int = 0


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
                check_cluster_answers(address)
                try:
                    ray.init(address=address, logging_level="warning", runtime_env=shipped)
                except (ConnectionError, ValueError, RuntimeError) as exc:
                    raise ToolsError(
                        f"cannot join the Ray cluster at {address}: {one_line(exc)}"
                    ) from None
            self._started = True
        self._cpus = cpus_per_worker
        largest = self._largest_node()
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
        self._scene_ref = [ray.put(scene)]
        self._settings = settings
        self._actor_class = ray.remote(RayFrameWorker)
        self._actors = [self._new_actor() for _ in range(workers)]
        self._refs: dict[Any, tuple[FrameTask, _Actor]] = {}
        # Actors replaced so far; past the limit the workers are taken as unable to run.
        self._replaced = 0
        self._replace_limit = (retries + 1) * workers
        self._none_up_since: float | None = time.monotonic()

    @property
    def in_flight(self) -> int:
        return len(self._refs)

    @property
    def running(self) -> int:
        return sum(actor.ready for actor in self._actors)

    def has_room(self) -> bool:
        return any(actor.ready and actor.load < IN_FLIGHT_PER_WORKER for actor in self._actors)

    def _new_actor(self) -> _Actor:
        handle = self._actor_class.options(
            num_cpus=self._cpus, max_restarts=0, max_task_retries=0, scheduling_strategy="SPREAD"
        ).remote(self._settings, self._cpus)
        return _Actor(handle, probe=handle.ready.remote(self._scene_ref))

    def submit(self, task: FrameTask) -> None:
        actor = min((a for a in self._actors if a.ready), key=lambda a: a.load)
        ref = actor.handle.scan.remote(task, self._scene_ref)
        actor.load += 1
        self._refs[ref] = (task, actor)

    def wait(self) -> tuple[FrameTask, Outcome] | None:
        """The next frame that finished, or None when an actor came up (room for frames)."""
        while True:
            probes = {actor.probe: actor for actor in self._actors if actor.probe is not None}
            (done, _) = self._ray.wait([*self._refs, *probes], num_returns=1, timeout=POLL_SECONDS)
            checkpoint()
            if not done:
                self._check_a_worker_can_run()
                continue
            ref = done[0]
            if ref in self._refs:
                return self._frame_outcome(ref)
            if self._probe_answered(probes[ref], ref):
                return None
            # Actors out of reach answer every few seconds, which may never leave a second idle.
            self._check_a_worker_can_run()

    def _frame_outcome(self, ref: Any) -> tuple[FrameTask, Outcome]:
        ray = self._ray
        task, actor = self._refs.pop(ref)
        actor.load -= 1
        try:
            return task, ray.get(ref)
        except ray.exceptions.RayTaskError as exc:
            # An exception in the frame itself (a full disk, say): the actor lives on.
            return task, exc.cause if isinstance(exc.cause, BaseException) else exc
        except _unavailable_error(ray) as exc:
            self._ask_again(actor)
            return task, exc
        except ray.exceptions.RayActorError as exc:
            self._replace(actor, exc)
            return task, exc
        except ray.exceptions.RayError as exc:
            return task, exc

    def _ask_again(self, actor: _Actor) -> None:
        """Give ``actor`` no frames until it answers again (its node may be gone)."""
        actor.ready = False
        if actor.probe is None and actor in self._actors:
            actor.probe = actor.handle.ready.remote(self._scene_ref)

    def _probe_answered(self, actor: _Actor, ref: Any) -> bool:
        """Whether ``actor`` is up now that its ``ready`` call has come back."""
        ray = self._ray
        actor.probe = None
        try:
            ray.get(ref)
        except ray.exceptions.RayTaskError as exc:
            raise WorkerStartError.of(exc.cause or exc).for_driver("a Ray worker") from None
        except _unavailable_error(ray):
            self._ask_again(actor)
            return False
        except ray.exceptions.RayError as exc:
            self._replace(actor, exc)
            return False
        if actor not in self._actors:
            return False
        actor.ready = True
        self._none_up_since = None
        return True

    def _replace(self, actor: _Actor, error: BaseException) -> None:
        """A new actor for one that is gone for good (once, however many frames it had)."""
        if actor not in self._actors:
            return
        self._replaced += 1
        if self._replaced > self._replace_limit:
            raise ToolsError(f"the Ray workers keep dying or cannot start: {one_line(error)}")
        with contextlib.suppress(Exception):
            self._ray.kill(actor.handle, no_restart=True)
        self._actors[self._actors.index(actor)] = self._new_actor()

    def _check_a_worker_can_run(self) -> None:
        """Fail the job when no actor is up and none can come up."""
        if any(actor.ready for actor in self._actors):
            self._none_up_since = None
            return
        now = time.monotonic()
        if self._none_up_since is None:
            self._none_up_since = now
        if self._largest_node() < self._cpus:
            raise ToolsError(
                f"no node of the Ray cluster is left with {self._cpus} CPU{_plural(self._cpus)} "
                "for a worker; the frames done are kept: run the same command again when the "
                "cluster has nodes"
            )
        if now - self._none_up_since > NO_WORKER_TIMEOUT:
            raise ToolsError(
                f"no Ray worker has started in {NO_WORKER_TIMEOUT:.0f} s: the cluster has no free "
                f"CPUs for workers of {self._cpus} CPU{_plural(self._cpus)}"
            )

    def _largest_node(self) -> float:
        nodes = self._ray.nodes()
        return max(
            (node["Resources"].get("CPU", 0) for node in nodes if node.get("Alive")), default=0
        )

    def close(self) -> None:
        for actor in self._actors:
            with contextlib.suppress(Exception):  # an actor already gone is what we want
                self._ray.kill(actor.handle, no_restart=True)
        self._actors.clear()
        self._refs.clear()
        self._shutdown()

    def _shutdown(self) -> None:
        if self._started:
            self._ray.shutdown()
            self._started = False


def _plural(count: int) -> str:
    return "s" if count > 1 else ""


def _unavailable_error(ray: Any) -> type[BaseException] | tuple[()]:
    # Out of reach for a moment (older Rays lack the type and raise RayActorError for it).
    return getattr(ray.exceptions, "ActorUnavailableError", ())


class RayFrameWorker:
    """The Ray actor: pinned to as many CPUs as Ray gave it, it builds its FrameWorker in ``ready``.

    The scene's reference comes with every call, inside a list so that Ray
    hands over the reference and not the scene: the actor fetches the scene
    once, when it builds its Lidar. Nothing of the object store is in its
    constructor's arguments.
    """

    def __init__(self, settings: WorkerSettings, cpus: int) -> None:
        import ray

        assigned = ray.get_runtime_context().get_assigned_resources().get("CPU", cpus)
        self.cpus = pin_to_cpus(max(1, int(round(assigned))))
        self.settings = settings
        self.worker: FrameWorker | None = None

    def ready(self, scene_ref: list[Any]) -> int:
        """Build the Lidar (once); the driver sends frames after this has returned."""
        if self.worker is None:
            import ray

            self.worker = FrameWorker(ray.get(scene_ref[0]), self.settings, len(self.cpus))
        return len(self.cpus)

    def scan(self, task: FrameTask, scene_ref: list[Any]) -> FrameResult:
        self.ready(scene_ref)
        assert self.worker is not None
        return self.worker.scan(task)


# ---------------------------------------------------------------- reaching the cluster

# The start of every HTTP/2 connection (gRPC, which a Ray head speaks), then an empty SETTINGS
# frame.
_HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
_SETTINGS_FRAME = 0x4


def check_cluster_answers(address: str, timeout: float = CONNECT_TIMEOUT) -> None:
    """Refuse ``address`` unless a Ray head answers there within ``timeout`` seconds.

    Ray itself retries a head that does not answer for many minutes, printing
    only warnings; this asks once: a TCP connection and the opening of an
    HTTP/2 (gRPC) session, whose server answers with its settings at once.
    """
    where = _head_address(address)
    if where is None:
        return
    host, port = where
    problem = _http2_problem(host, port, timeout)
    if problem is not None:
        raise ToolsError(f"cannot join the Ray cluster at {address}: {problem}")


def _head_address(address: str) -> tuple[str, int] | None:
    """(host, port) of the head that ``address`` names; None when Ray has to work it out."""
    text = address.removeprefix("ray://")
    if text == "auto":
        with contextlib.suppress(Exception):  # Ray's lookup of the cluster this node belongs to
            from ray._private.services import canonicalize_bootstrap_address

            text = canonicalize_bootstrap_address("auto") or ""
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        return None
    return host.strip("[]"), int(port)


def _http2_problem(host: str, port: int, timeout: float) -> str | None:
    try:
        with socket.create_connection((host, port), timeout=timeout) as connection:
            connection.settimeout(timeout)
            connection.sendall(_HTTP2_PREFACE)
            head = b""
            while len(head) < 9:
                chunk = connection.recv(9 - len(head))
                if not chunk:
                    return (
                        f"{host}:{port} closed the connection without answering as a Ray head does"
                    )
                head += chunk
    except TimeoutError:
        return f"no answer from {host}:{port} within {timeout:g} s"
    except OSError as exc:
        return f"nothing answers at {host}:{port} ({exc.strerror or exc})"
    if head[3] != _SETTINGS_FRAME:
        return f"{host}:{port} answers, but not as a Ray head does"
    return None
