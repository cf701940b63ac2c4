"""One stage of the benchmark: one scene size at one thread count, in a process of its own.

The driver starts every stage in a fresh interpreter whose CPU affinity is already T CPUs, so the
module's pool (which follows the affinity), the kernel's build threads, the harness process and the
peers' thread pools all see the same T CPUs from their first use on. Within a stage every figure is
taken side by side: each repetition runs every engine once, in an order that rotates from one
repetition to the next, after one untimed warm-up round. The big ray sets are timed twice: back to
back, and each scan after an idle pause of 20-50 ms (the Python work of a user's frame loop, long
enough for every pool to have gone to sleep).

A busy stage (``busy`` > 0) starts that many processes that spin, each pinned to one of the stage's
CPUs, for as long as the stage times anything: another program on the same machine. It times the
big ray sets only, for the engines that the targets compare.
"""

from __future__ import annotations

import ctypes
import gc
import os
import random
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from engines import (
    Harness,
    HarnessCast,
    ModuleScan,
    Open3DScan,
    TrimeshScan,
    agreement,
    agrees,
    module_hits,
    peer_status,
)
from workloads import (
    FULL_RULES,
    RaySet,
    labelled_lidar,
    make_workload,
    regex_rule_count,
    rule_config,
    write_mesh,
    write_rays,
)

# Back-to-back calls per repetition for the small batches, so one repetition lasts milliseconds.
INNER = {1: 2000, 64: 500, 1024: 100}
# Idle time before each scan of the paused timings, seconds.
PAUSE = (0.02, 0.05)
# Engines timed after a pause, and in the busy stage.
PAUSED = ("limit_share", "limit_core", "bare", "r40", "open3d")
# Untimed scans of the same engine right before each timed one of the big ray sets: back to back
# means right after the previous scan, not after the other engines of the round.
LEAD = 1


class ToolsScan:
    """korvex_tools.scan of the spinning frame: the user's call, directions and range checks
    included, on the full-label Lidar."""

    def __init__(self, lidar: Any, sensor: Any, pose: Any):
        import korvex_tools

        self.scan, self.lidar, self.sensor, self.pose = korvex_tools.scan, lidar, sensor, pose
        self.last: np.ndarray | None = None

    def run(self, rays: RaySet, inner: int, lead: int = 0) -> float:
        for _ in range(lead):
            self.scan(self.lidar, self.sensor, self.pose)
        start = time.perf_counter()
        for _ in range(inner):
            self.last = self.scan(self.lidar, self.sensor, self.pose)
        return (time.perf_counter() - start) / inner


def start_spinners(count: int) -> list[subprocess.Popen]:
    """``count`` processes that spin, each pinned to one of this process's first CPUs."""
    cpus = sorted(os.sched_getaffinity(0))[:count]
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, [cpu]))
            for cpu in cpus]


def stop_spinners(spinners: list[subprocess.Popen]) -> None:
    for spinner in spinners:
        spinner.kill()
        spinner.wait()


def configured_lidar(scene: Any, regex_rules: int | None) -> Any:
    """A Lidar of its own for one label configuration, loaded once: the module keeps what it
    derives from a configuration until a setter changes it, so sharing one Lidar between
    configurations would time every scan cold."""
    lidar = labelled_lidar(scene)
    lidar.set_class_rules([] if regex_rules is None else rule_config(regex_rules))
    return lidar


def reload_rules(regex_rules: int):
    """Loads the rules again before each timed batch: the first scan after a configuration."""

    def configure(lidar: Any) -> None:
        lidar.set_class_rules(rule_config(regex_rules))

    return configure


def _rotating_rounds(
    names: list[str], reps: int, budget: float, timed_run: Callable[[str], tuple[float, float]]
) -> dict[str, list[float]]:
    """``reps`` rounds of ``timed_run(name)`` -> (sample, seconds spent), the order rotating from
    round to round; an engine that has spent ``budget`` seconds sits out the remaining rounds
    (it keeps at least one sample)."""
    samples: dict[str, list[float]] = {name: [] for name in names}
    spent = dict.fromkeys(names, 0.0)
    for round_index in range(reps):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            if samples[name] and spent[name] >= budget:
                continue
            sample, seconds = timed_run(name)
            samples[name].append(sample)
            spent[name] += seconds
    return samples


def interleave(
    engines: dict[str, Any], rays: RaySet, inner: int, reps: int, budget: float, warm: set[str],
    lead: int = 0,
) -> dict[str, list[float]]:
    """Seconds per batch of each engine, ``reps`` rotating rounds, each timed run after ``lead``
    untimed ones; ``budget`` bounds the seconds each engine's runs take in all."""
    for name in engines:
        if name in warm:
            engines[name].run(rays, inner)

    def timed_run(name: str) -> tuple[float, float]:
        start = time.perf_counter()
        sample = engines[name].run(rays, inner, lead)
        return sample, time.perf_counter() - start

    return _rotating_rounds(list(engines), reps, budget, timed_run)


def interleave_paused(engines: dict[str, Any], rays: RaySet, reps: int,
                      budget: float) -> dict[str, list[float]]:
    """Seconds of single scans, each after an idle pause; rounds rotate as in interleave."""
    pauses = random.Random(rays.count)

    def timed_run(name: str) -> tuple[float, float]:
        engine = engines[name]
        time.sleep(pauses.uniform(*PAUSE))
        sample = (engine.run(rays, 1, cold=True) if isinstance(engine, HarnessCast) else
                  engine.run(rays, 1))
        return sample, sample

    return _rotating_rounds(list(engines), reps, budget, timed_run)


# The frame the pictures are timed on: 64 channels, about 128k rays, as the target names it.
PICTURE_SENSOR = "spin-64"


def time_pictures(lidar: Any, workload, reps: int) -> list[float]:
    """Seconds for both pictures (bird's-eye view and range image, PNG files written) of one
    frame of the 64-channel preset from the stage's pose, after one untimed call."""
    from korvex_tools import preset, scan
    from korvex_tools.output.pictures import bird_eye_view, range_image

    sensor = preset(PICTURE_SENSOR)
    rows = scan(lidar, sensor, workload.pose)
    position = sensor.world_pose(workload.pose).position
    names = workload.scene.class_names or {}
    times = []
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(reps + 1):
            start = time.perf_counter()
            bird_eye_view(f"{folder}/bev.png", rows, names, position)
            range_image(f"{folder}/range.png", rows, sensor, names, position)
            times.append(time.perf_counter() - start)
    return times[1:]


def measure_construction(workload, harness: Harness, threads: int, peers: dict[str, str],
                         reps: int, budget: float) -> dict[str, list[float]]:
    """Seconds to build each engine's scene, in rounds whose order rotates as the scans' do.

    The kernel's build threads live while a Lidar does. The harness holds a Lidar for its whole
    life, so they are running whenever it builds; ``module`` is timed alike, with another Lidar
    of this process alive. ``module_alone`` is the process's only Lidar, which starts them first:
    the first Lidar of a process, or one built after the last was dropped. The harness's call
    gives its raw build (``harness_raw``), the device alone and its own ``korvex::Lidar``.
    """
    import korvex

    scene = workload.scene
    probe = workload.ray_sets["small_1"]

    def new_lidar() -> Any:
        return korvex.Lidar(scene.vertices, scene.indices, scene.prim_obj_ids)

    held = [new_lidar()]
    from_harness: dict[str, list[float]] = {"harness_lidar": [], "harness_device": []}

    def build_module() -> float:
        start = time.perf_counter()
        built = new_lidar()
        elapsed = time.perf_counter() - start
        del built
        return elapsed

    def build_alone() -> float:
        # Dropping the only Lidar ends the build threads; the one built here is kept instead.
        held.clear()
        start = time.perf_counter()
        held.append(new_lidar())
        return time.perf_counter() - start

    def build_harness() -> tuple[float, float]:
        built = harness.call("build 1")
        for key in ("lidar", "device"):
            from_harness[f"harness_{key}"].append(float(built[key]["best"]))
        raw = float(built["raw"]["best"])
        return raw, raw + from_harness["harness_lidar"][-1]

    def timed_run(name: str) -> tuple[float, float]:
        gc.collect()
        if name == "harness_raw":
            return build_harness()
        if name == "open3d":
            seconds = Open3DScan.construct(scene.vertices, scene.indices, threads, probe)
        elif name == "trimesh":
            seconds = TrimeshScan.construct(scene.vertices, scene.indices, probe)
        else:
            seconds = build_module() if name == "module" else build_alone()
        return seconds, seconds

    names = ["module", "module_alone", "harness_raw"]
    names += [name for name in ("open3d", "trimesh") if peers.get(name) == "ok"]
    samples = _rotating_rounds(names, reps, budget, timed_run)
    held.clear()
    return {**samples, **from_harness}


def label_paths(lidar: Any, rays: RaySet) -> tuple[dict[str, int], np.ndarray]:
    """The statistics of one full-label scan (how its hits were labelled), and its rows."""
    lidar.get_and_reset_stats()
    rows = lidar.scan_with_info(rays.origins, rays.dirs)
    stats = lidar.get_and_reset_stats()
    stats.pop("label_hist", None)
    return stats, rows


def memory_probes(size: int, data_dir: str, names: list[str]) -> list[dict[str, Any]]:
    # A fixed mmap threshold turns off glibc's sliding one, so every large block the scan asks for
    # is fresh memory that shows in the resident size, rather than a block freed earlier (by the
    # scene generation, say) that was resident already and would hide the scan's allocation.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    probes = []
    for name in names:
        done = subprocess.run(
            [sys.executable, str(Path(__file__).with_name("run.py")), "--memory-probe",
             str(size), data_dir, name],
            capture_output=True, text=True, env=env,
        )
        if done.returncode != 0:
            probes.append({"rays_name": name, "error": done.stderr.strip()[-2000:]})
        else:
            import json

            probes.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return probes


def run_stage(size: int, threads: int, data_dir: str, harness_exe: Path, reps: int,
              budget: float, quick: bool, use_peers: bool, sweep: list[int],
              busy: int = 0) -> dict[str, Any]:
    workload = make_workload(size, quick)
    scene = workload.scene
    os.makedirs(data_dir, exist_ok=True)
    write_mesh(scene, data_dir)
    for rays in workload.ray_sets.values():
        write_rays(rays, data_dir)
    x8 = RaySet("spin_x8", np.tile(workload.ray_sets["spin"].origins, (8, 1)),
                np.tile(workload.ray_sets["spin"].dirs, (8, 1)))
    write_rays(x8, data_dir)

    peers = peer_status() if use_peers else {"open3d": "not measured (--no-peers)",
                                              "trimesh": "not measured (--no-peers)"}
    result: dict[str, Any] = {"size": size, "triangles": scene.triangle_count, "threads": threads,
                              "objects": len(scene.semantics), "peers": peers, "sets": {},
                              "busy": busy}

    harness = Harness(harness_exe, data_dir)
    try:
        for rays in workload.ray_sets.values():
            harness.call(f"rays {rays.name} {data_dir}/{rays.name}_origins.npy "
                         f"{data_dir}/{rays.name}_dirs.npy")
        if busy:
            spinners = start_spinners(busy)
            try:
                run_busy(result, workload, harness, threads, data_dir, peers, reps, budget)
            finally:
                stop_spinners(spinners)
            return result
        result["construction"] = measure_construction(workload, harness, threads, peers, reps, budget)
        if threads == 1:
            result["streams"] = {rays.name: harness.call(f"streams {rays.name} 3")
                                 for rays in workload.big_sets}

        import korvex

        result["module"] = korvex.__file__
        bare = korvex.Lidar(scene.vertices, scene.indices, scene.prim_obj_ids)
        configs: dict[str, int | None] = {"none": None, "r40": FULL_RULES, "r400": 400}
        configs.update({f"r{count}": count for count in sweep})
        lidars = {name: configured_lidar(scene, rules) for name, rules in configs.items()}
        engines: dict[str, Any] = {
            "limit_spin": HarnessCast(harness, "spin", threads, data_dir),
            "limit_share": HarnessCast(harness, "share", threads, data_dir),
            "limit_core": HarnessCast(harness, "core", threads, data_dir),
            "limit_pool": HarnessCast(harness, "pool", threads, data_dir),
            "bare": ModuleScan(bare),
            **{name: ModuleScan(lidar) for name, lidar in lidars.items()},
            "r40_cold": ModuleScan(configured_lidar(scene, FULL_RULES), reload_rules(FULL_RULES)),
        }
        if peers.get("open3d") == "ok":
            engines["open3d"] = Open3DScan(scene.vertices, scene.indices, threads)
        if peers.get("trimesh") == "ok":
            engines["trimesh"] = TrimeshScan(scene.vertices, scene.indices)
        result["regex_rules"] = {name: regex_rule_count(rule_config(rules))
                                 for name, rules in configs.items() if rules is not None}
        warm = set(engines)

        for rays in workload.big_sets:
            samples = interleave(engines, rays, 1, reps, budget, warm, LEAD)
            paused = {name: engines[name] for name in PAUSED if name in engines}
            samples.update({f"{name}@pause": times for name, times in
                            interleave_paused(paused, rays, reps, budget).items()})
            entry: dict[str, Any] = {"rays": rays.count, "inner": 1, "samples": samples}
            reference = engines["limit_spin"].hits(rays)
            stats, rows = label_paths(lidars["r40"], rays)
            entry["label_paths"] = stats
            checks = {"r40": agreement(reference, module_hits(rows, rays)),
                      "bare": agreement(reference, engines["bare"].hits(rays))}
            counted = {name: agrees(summary, exact=True) for name, summary in checks.items()}
            for peer in ("open3d", "trimesh"):
                if peer in engines:
                    checks[peer] = agreement(reference, engines[peer].hits(rays))
                    counted[peer] = agrees(checks[peer])
            entry["agreement"], entry["counted"] = checks, counted
            result["sets"][rays.name] = entry

        spin = workload.ray_sets["spin"]
        tools = {"r40": engines["r40"], "tools": ToolsScan(lidars["r40"], workload.sensor,
                                                           workload.pose)}
        result["end_to_end"] = interleave(tools, spin, 1, reps, budget, set(tools), LEAD)
        result["pictures"] = time_pictures(lidars["r40"], workload, 2 if quick else 5)

        small_engines = {name: engines[name] for name in
                         ("limit_spin", "limit_share", "limit_pool", "bare", "r40", "open3d",
                          "trimesh")
                         if name in engines}
        for rays in workload.small_sets:
            inner = max(1, INNER[rays.count] // (10 if quick else 1))
            samples = interleave(small_engines, rays, inner, reps, budget, set(small_engines))
            result["sets"][rays.name] = {"rays": rays.count, "inner": inner, "samples": samples}
        del engines, small_engines, bare, lidars
    finally:
        harness.close()
    gc.collect()
    result["memory"] = memory_probes(size, data_dir, ["spin", "spin_x8"])
    return result


def run_busy(result: dict[str, Any], workload, harness: Harness, threads: int, data_dir: str,
             peers: dict[str, str], reps: int, budget: float) -> None:
    """The busy stage's timings: the big ray sets, back to back and after a pause."""
    scene = workload.scene
    engines: dict[str, Any] = {
        "limit_spin": HarnessCast(harness, "spin", threads, data_dir),
        "limit_share": HarnessCast(harness, "share", threads, data_dir),
        "limit_core": HarnessCast(harness, "core", threads, data_dir),
        "limit_pool": HarnessCast(harness, "pool", threads, data_dir),
        "bare": ModuleScan(labelled_lidar_bare(scene)),
        "r40": ModuleScan(configured_lidar(scene, FULL_RULES)),
    }
    if peers.get("open3d") == "ok":
        engines["open3d"] = Open3DScan(scene.vertices, scene.indices, threads)
    for rays in workload.big_sets:
        samples = interleave(engines, rays, 1, reps, budget, set(engines), LEAD)
        paused = {name: engines[name] for name in PAUSED if name in engines}
        samples.update({f"{name}@pause": times for name, times in
                        interleave_paused(paused, rays, reps, budget).items()})
        result["sets"][rays.name] = {"rays": rays.count, "inner": 1, "samples": samples}


def labelled_lidar_bare(scene: Any) -> Any:
    import korvex

    return korvex.Lidar(scene.vertices, scene.indices, scene.prim_obj_ids)


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def memory_probe(size: int, data_dir: str, name: str) -> dict[str, Any]:
    """Peak resident memory that a full-label scan adds, in a process that has scanned nothing.

    tracemalloc cannot see the module's native buffers, so this reads the kernel's high-water
    mark: it is reset just before the scan (clear_refs), and the scan's extra memory is the mark
    after it less the resident size before it. Two scans are measured: the first after the rules
    were loaded, which also builds what the Lidar derives once per configuration, and the next
    one, while the first one's rows are still alive.

    The first scan of a process also pages in the code it runs, the kernel's and the module's,
    from their files. Those pages are shared with every process that maps the same files, and
    paged in once per process, so they are recorded on their own (file_bytes: the growth of the
    file-backed resident size, which a scan never gives back) and the memory the scan allocates
    is the rest.
    """
    from korvex_tools.scene.city import generate_city

    scene = generate_city(size, seed=0)
    origins = np.load(f"{data_dir}/{name}_origins.npy")
    dirs = np.load(f"{data_dir}/{name}_dirs.npy")
    lidar = labelled_lidar(scene)
    lidar.set_class_rules(rule_config(FULL_RULES))
    kept = []
    probe: dict[str, Any] = {"rays_name": name, "rays": len(origins),
                             "threads": len(os.sched_getaffinity(0)),
                             "budget_bytes": len(origins) * 20}
    for which in ("first", "next"):
        gc.collect()
        ctypes.CDLL(None).malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before = _status_kib("VmRSS")
        file_before = _status_kib("RssFile")
        kept.append(lidar.scan_with_info(origins, dirs))
        peak = _status_kib("VmHWM")
        file_pages = _status_kib("RssFile") - file_before
        probe[which] = {"rss_before_kib": before, "hwm_after_kib": peak,
                        "extra_bytes": (peak - before) * 1024,
                        "file_bytes": max(file_pages, 0) * 1024}
    return probe
