"""CPU time that an idle Lidar costs: a Lidar that has just cast a parallel batch, then nothing
for 10 s. Run in a process of its own (bench/run.py --idle-probe), pinned to the run's CPUs."""

from __future__ import annotations

import os
import resource
import time
from typing import Any

import numpy as np


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def idle_probe(seconds: float = 10.0) -> dict[str, Any]:
    import korvex
    from korvex_tools.scene.city import generate_city

    scene = generate_city(50_000, seed=0)
    lidar = korvex.Lidar(scene.vertices, scene.indices, scene.prim_obj_ids)
    rng = np.random.default_rng(0)
    origins = np.tile(np.asarray(scene.start, np.float32), (262_144, 1))
    dirs = rng.normal(size=(262_144, 3)).astype(np.float32)
    lidar.scan_with_info(origins, dirs)
    # The first second after a scan includes the workers' bounded spin; the rest is idle alone.
    before = cpu_seconds()
    time.sleep(1.0)
    after_spin = cpu_seconds()
    time.sleep(seconds)
    idle = cpu_seconds() - after_spin
    return {"threads": len(os.sched_getaffinity(0)), "seconds": seconds,
            "cpu_seconds_idle": idle, "cpu_seconds_first_second": after_spin - before}
