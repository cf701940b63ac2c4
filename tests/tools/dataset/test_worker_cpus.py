"""The local workers of a dataset job each hold CPUs of their own, and every thread of a worker
runs on its CPUs only."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from support.meshes import available_cpus

REPO = Path(__file__).resolve().parents[3]

# A job of two workers. At its first frame the driver finds both (the fork server's children) and
# waits until each has pinned itself, then reads the CPUs every thread of each may run on.
JOB = r"""
import json, os, sys, time
from korvex_tools import SpinningSensor, generate_city
from korvex_tools.dataset import DatasetJob, frames_of, run_dataset
from korvex_tools.geometry.trajectories import StraightLine

city = generate_city(10_000, seed=5)
sensor = SpinningSensor.from_fov(16, (-15.0, 15.0), azimuth_resolution_deg=3.0, max_range=100.0)
frames = frames_of([(StraightLine(start=city.start, heading_deg=0.0, speed=12.0), 8)], sensor)
job = DatasetJob(scene=city, sensor=sensor, frames=frames, out=sys.argv[1], fmt="npz")
cpus = int(sys.argv[2])
report = {}

def parent_of(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])

def children_of(parent):
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and parent_of(int(entry)) == parent:
                yield int(entry)
        except OSError:  # a process that ended meanwhile
            pass

def threads_cpus(pid):
    tasks = os.listdir(f"/proc/{pid}/task")
    return sorted({cpu for task in tasks for cpu in os.sched_getaffinity(int(task))})

def both_workers(done, total, result):
    if result is None or report:
        return
    server = parent_of(result.pid)
    deadline = time.monotonic() + 60
    while True:
        workers = {pid: threads_cpus(pid) for pid in children_of(server)}
        pinned = len(workers) == 2 and all(len(c) == cpus for c in workers.values())
        if pinned or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    report.update(workers=list(workers.values()), given=result.cpus)

run_dataset(job, "local", workers=2, cpus_per_worker=cpus, on_progress=both_workers)
print(json.dumps(report))
"""


@pytest.mark.skipif(available_cpus() < 2, reason="two workers need two CPUs")
def test_each_local_worker_holds_cpus_no_other_worker_holds(tmp_path):
    cpus = min(3, available_cpus() // 2)
    # The workers claim CPUs through lock files in the temporary folder, which every job on the
    # machine shares: the job runs with a folder of its own, so that only its two workers claim.
    # A short one: the pool's fork server puts a socket there, whose path has 107 bytes at most.
    with tempfile.TemporaryDirectory() as folder:
        temporary = Path(folder)
        env = dict(os.environ, TMPDIR=folder)
        env["PYTHONPATH"] = os.pathsep.join([str(REPO), env.get("PYTHONPATH", "")])
        done = subprocess.run(
            [sys.executable, "-c", JOB, str(tmp_path / "data"), str(cpus)],
            capture_output=True,
            text=True,
            env=env,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr
        claimed = sorted(path.name for path in (temporary / "korvex-cpus").iterdir())
    report = json.loads(done.stdout.splitlines()[-1])
    first, second = report["workers"]
    assert len(first) == len(second) == cpus and not set(first) & set(second)
    assert report["given"] in (first, second)
    assert claimed == sorted(f"cpu{cpu}.lock" for cpu in first + second)
