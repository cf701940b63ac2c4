"""The things the benchmark times, behind one interface: the module, the limit harness, the peers.

Each engine has ``run(rays, inner, lead=0)``, which casts the ray set ``lead`` times untimed and
then ``inner`` times back to back, and returns seconds per timed batch (a lead puts each timed
batch right after one of the same engine, whatever ran in between), and ``hits(rays)``, which casts once, untimed, and returns (hit mask,
distance along the ray) for the comparison with the harness. Whatever an engine needs before the
first timed cast (conversions, tensors, configuration) is done in ``prepare`` or in ``run`` before
the clock starts.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from workloads import RaySet

ROOT = Path(__file__).resolve().parent.parent


# -------------------------------------------------------------------------------------------------
# The limit harness


def find_tool(name: str) -> str | None:
    beside = Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def build_harness(build_dir: Path) -> Path:
    """Configures (once) and builds bench/limit_harness; returns the executable."""
    cmake = find_tool("cmake")
    if cmake is None:
        raise RuntimeError("cmake is needed to build the limit harness (pip install cmake)")
    if not (build_dir / "CMakeCache.txt").exists():
        command = [cmake, "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                   "-DKORVEX_BUILD_MODULE=OFF", "-DKORVEX_BUILD_BENCH=ON"]
        ninja = find_tool("ninja")
        if ninja is not None:
            command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
        _run_quietly(command, "configuring the limit harness")
    jobs = str(max(1, len(os.sched_getaffinity(0))))
    _run_quietly([cmake, "--build", str(build_dir), "--target", "limit_harness", "-j", jobs],
                 "building the limit harness")
    return build_dir / "bench" / "limit_harness"


def _run_quietly(command: list[str], what: str) -> None:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}")


class Harness:
    """A resident limit_harness process: it builds the scene once and answers one line per call."""

    def __init__(self, executable: Path, mesh_dir: str):
        self.process = subprocess.Popen(
            [str(executable), mesh_dir, "--serve"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
        )
        self._read()

    def call(self, line: str) -> dict[str, Any]:
        assert self.process.stdin is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self._read()

    def _read(self) -> dict[str, Any]:
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the limit harness ended (exit status {self.process.wait()})")
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(f"limit harness: {answer['error']}")
        return answer

    def close(self) -> None:
        if self.process.poll() is None:
            assert self.process.stdin is not None
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=60)


class HarnessCast:
    def __init__(self, harness: Harness, form: str, threads: int, data_dir: str):
        self.harness, self.form, self.threads, self.data_dir = harness, form, threads, data_dir

    def run(self, rays: RaySet, inner: int, lead: int = 0, cold: bool = False) -> float:
        """``cold``: after an idle pause, a team that spins between batches is parked, and its
        wake-up is part of the time."""
        reps = 1 + (0 if cold else lead)
        option = " cold" if cold else ""
        answer = self.harness.call(
            f"cast {rays.name} {self.form} {self.threads} {inner} {reps}{option}"
        )
        return float(answer["seconds"]["times"][-1])

    def hits(self, rays: RaySet) -> tuple[np.ndarray, np.ndarray]:
        self.run(rays, 1)
        t_path = f"{self.data_dir}/{rays.name}_t.npy"
        prim_path = f"{self.data_dir}/{rays.name}_prim.npy"
        self.harness.call(f"dump {rays.name} {t_path} {prim_path}")
        t = np.load(t_path)
        return np.isfinite(t), t.astype(np.float64)


# -------------------------------------------------------------------------------------------------
# The module


class ModuleScan:
    """scan_with_info on a Lidar, with ``configure`` run (untimed) before each batch series."""

    def __init__(self, lidar: Any, configure: Callable[[Any], None] | None = None):
        self.lidar, self.configure = lidar, configure
        self.last: np.ndarray | None = None

    def run(self, rays: RaySet, inner: int, lead: int = 0) -> float:
        scan, origins, dirs = self.lidar.scan_with_info, rays.origins, rays.dirs
        for _ in range(lead):
            scan(origins, dirs)
        if self.configure is not None:  # after the lead: the timed scan is the first after it
            self.configure(self.lidar)
        start = time.perf_counter()
        for _ in range(inner):
            result = scan(origins, dirs)
        elapsed = time.perf_counter() - start
        self.last = result
        return elapsed / inner

    def hits(self, rays: RaySet) -> tuple[np.ndarray, np.ndarray]:
        self.run(rays, 1)
        assert self.last is not None
        return module_hits(self.last, rays)


def module_hits(rows: np.ndarray, rays: RaySet) -> tuple[np.ndarray, np.ndarray]:
    hit = np.isfinite(rows[:, 0])
    offset = rows[:, :3].astype(np.float64) - rays.origins
    distance = np.linalg.norm(offset, axis=1) / np.linalg.norm(rays.dirs.astype(np.float64), axis=1)
    return hit, np.where(hit, distance, np.inf)


# -------------------------------------------------------------------------------------------------
# Peers: open3d's raycasting scene and trimesh with the embreex backend


def peer_status() -> dict[str, str]:
    """'ok' or why the peer cannot be measured on this interpreter."""
    status = {}
    try:
        import open3d  # noqa: F401 - importing it is the check

        status["open3d"] = "ok"
    except Exception as failure:  # any import failure means the peer is not there
        status["open3d"] = f"not available: {type(failure).__name__}: {failure}"
    try:
        import embreex  # noqa: F401 - importing them is the check
        import trimesh.ray.ray_pyembree  # noqa: F401

        status["trimesh"] = "ok"
    except Exception as failure:
        status["trimesh"] = f"not available: {type(failure).__name__}: {failure}"
    return status


class Open3DScan:
    """RaycastingScene.cast_rays with nthreads = T; its BVH is built by the first cast."""

    def __init__(self, vertices: np.ndarray, indices: np.ndarray, threads: int):
        import open3d as o3d

        self.o3d, self.threads = o3d, threads
        self.scene = o3d.t.geometry.RaycastingScene()
        self.scene.add_triangles(
            o3d.core.Tensor.from_numpy(np.ascontiguousarray(vertices, np.float32)),
            o3d.core.Tensor.from_numpy(np.ascontiguousarray(indices, np.uint32)),
        )
        self.tensors: dict[str, Any] = {}

    @staticmethod
    def construct(vertices: np.ndarray, indices: np.ndarray, threads: int, probe: RaySet) -> float:
        start = time.perf_counter()
        engine = Open3DScan(vertices, indices, threads)
        engine.run(probe, 1)
        return time.perf_counter() - start

    def _tensor(self, rays: RaySet) -> Any:
        if rays.name not in self.tensors:
            self.tensors[rays.name] = self.o3d.core.Tensor.from_numpy(rays.rays6())
        return self.tensors[rays.name]

    def run(self, rays: RaySet, inner: int, lead: int = 0) -> float:
        tensor, cast, threads = self._tensor(rays), self.scene.cast_rays, self.threads
        for _ in range(lead):
            cast(tensor, nthreads=threads)
        start = time.perf_counter()
        for _ in range(inner):
            cast(tensor, nthreads=threads)
        return (time.perf_counter() - start) / inner

    def hits(self, rays: RaySet) -> tuple[np.ndarray, np.ndarray]:
        answer = self.scene.cast_rays(self._tensor(rays), nthreads=self.threads)
        t = answer["t_hit"].numpy().astype(np.float64)
        return np.isfinite(t), t


def wait_until_quiet(window: float = 0.01, busy: float = 0.5, limit: float = 1.0) -> None:
    """Sleeps until this process's threads together keep fewer than ``busy`` CPUs busy over a
    ``window`` of seconds, or ``limit`` seconds have gone by."""
    end = time.perf_counter() + limit
    while time.perf_counter() < end:
        cpu, wall = time.process_time(), time.perf_counter()
        time.sleep(window)
        if time.process_time() - cpu < busy * (time.perf_counter() - wall):
            return


class TrimeshScan:
    """RayMeshIntersector.intersects_first of trimesh's embreex backend (one thread).

    After a call the backend's own threads keep about ten CPUs busy for another 0.1 to 0.2 s, which
    the next engine of a round would pay (pinned threads most): each run and each construction
    waits for them to go quiet after its timing.
    """

    def __init__(self, vertices: np.ndarray, indices: np.ndarray):
        import trimesh
        from trimesh.ray.ray_pyembree import RayMeshIntersector

        mesh = trimesh.Trimesh(vertices=vertices, faces=indices, process=False, validate=False)
        self.intersector = RayMeshIntersector(mesh)

    @staticmethod
    def construct(vertices: np.ndarray, indices: np.ndarray, probe: RaySet) -> float:
        start = time.perf_counter()
        engine = TrimeshScan(vertices, indices)
        # The intersector itself: run() would wait for the threads inside this timing.
        engine.intersector.intersects_first(probe.origins, probe.dirs)
        elapsed = time.perf_counter() - start
        wait_until_quiet()
        return elapsed

    def run(self, rays: RaySet, inner: int, lead: int = 0) -> float:
        first, origins, dirs = self.intersector.intersects_first, rays.origins, rays.dirs
        for _ in range(lead):
            first(origins, dirs)
        start = time.perf_counter()
        for _ in range(inner):
            first(origins, dirs)
        elapsed = (time.perf_counter() - start) / inner
        wait_until_quiet()
        return elapsed

    def hits(self, rays: RaySet) -> tuple[np.ndarray, np.ndarray]:
        locations, index_ray, _ = self.intersector.intersects_location(
            rays.origins, rays.dirs, multiple_hits=False
        )
        hit = np.zeros(rays.count, bool)
        hit[index_ray] = True
        distance = np.full(rays.count, np.inf)
        distance[index_ray] = np.linalg.norm(locations - rays.origins[index_ray], axis=1)
        return hit, distance


# -------------------------------------------------------------------------------------------------
# Agreement with the harness


def agreement(
    reference: tuple[np.ndarray, np.ndarray], other: tuple[np.ndarray, np.ndarray]
) -> dict[str, float]:
    """How far another engine's hits agree with the harness's: hit/miss and distance."""
    ref_hit, ref_t = reference
    hit, t = other
    both = ref_hit & hit
    close = np.abs(t[both] - ref_t[both]) <= 1e-3 + 1e-4 * ref_t[both]
    return {
        "rays": len(ref_hit),
        "reference_hits": int(ref_hit.sum()),
        "hit_miss_agree": float(np.mean(ref_hit == hit)) if len(ref_hit) else 1.0,
        "distance_agree": float(np.mean(close)) if both.any() else 1.0,
    }


def agrees(summary: dict[str, float], exact: bool = False) -> bool:
    if exact:
        return summary["hit_miss_agree"] == 1.0 and summary["distance_agree"] == 1.0
    return summary["hit_miss_agree"] >= 0.999 and summary["distance_agree"] >= 0.999
