"""The local workers of a dataset job each hold CPUs of their own, and every thread of a worker
runs on its CPUs only."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support.meshes import available_cpus

REPO = Path(__file__).resolve().parents[3]

# A job of two workers; on each frame the driver reads the affinity of every thread of the worker
# that scanned it, while the worker is alive.
JOB = r"""
import json, os, sys
from korvex_tools import SpinningSensor, generate_city
from korvex_tools.dataset import DatasetJob, frames_of, run_dataset
from korvex_tools.geometry.trajectories import StraightLine

city = generate_city(10_000, seed=5)
sensor = SpinningSensor.from_fov(16, (-15.0, 15.0), azimuth_resolution_deg=3.0, max_range=100.0)
frames = frames_of([(StraightLine(start=city.start, heading_deg=0.0, speed=12.0), 24)], sensor)
job = DatasetJob(scene=city, sensor=sensor, frames=frames, out=sys.argv[1], fmt="npz")
seen = {}

def affinity_of_every_thread(done, total, result):
    if result is None:
        return
    threads = os.listdir(f"/proc/{result.pid}/task")
    cpus = sorted({cpu for tid in threads for cpu in os.sched_getaffinity(int(tid))})
    seen.setdefault(result.pid, {"given": result.cpus, "threads": cpus})

run_dataset(job, "local", workers=2, cpus_per_worker=int(sys.argv[2]),
            on_progress=affinity_of_every_thread)
print(json.dumps(list(seen.values())))
"""


@pytest.mark.skipif(available_cpus() < 2, reason="two workers need two CPUs")
def test_each_local_worker_holds_cpus_no_other_worker_holds(tmp_path):
    cpus = min(3, available_cpus() // 2)
    # The workers claim CPUs through lock files in the temporary folder, which every job on the
    # machine shares: the job runs with a folder of its own, so that only its two workers claim.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary))
    env["PYTHONPATH"] = os.pathsep.join([str(REPO), env.get("PYTHONPATH", "")])
    done = subprocess.run(
        [sys.executable, "-c", JOB, str(tmp_path / "data"), str(cpus)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    workers = json.loads(done.stdout.splitlines()[-1])
    assert len(workers) == 2
    first, second = workers
    for worker in workers:
        assert len(worker["given"]) == cpus and worker["threads"] == worker["given"]
    assert not set(first["given"]) & set(second["given"])
    claimed = sorted(path.name for path in (temporary / "korvex-cpus").iterdir())
    assert claimed == sorted(f"cpu{cpu}.lock" for cpu in first["given"] + second["given"])
