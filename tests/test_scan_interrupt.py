"""Ctrl-C during a long scan: KeyboardInterrupt comes within about 0.2 s of the signal, on the
serial and the parallel path, with the workers stopped and the Lidar usable afterwards.

The time is the child's own: what the machine's other processes kept its threads waiting for a
CPU meanwhile (the kernel's schedstat) is taken off, so a loaded machine or a sanitizer's
slower threads do not make a prompt interrupt look late."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from support.meshes import available_cpus
from support.reliability import thread_sanitizer_loaded

# Each attempt's child shares the last CPUs with no other attempt's: one worker for them all.
pytestmark = pytest.mark.xdist_group("scan-interrupt")

# A soup of random triangles crossed by random rays, 2M for each thread (argv[1]): seconds of
# casting at any thread count, scanned again and again, so the signal sent 0.5 s in comes while a
# scan runs. The soup is large enough for scattered rays on one or two threads to be cast octant by
# octant.
CHILD = r"""
import json, os, signal, sys, time, traceback
import numpy as np
import korvex

# A shell's background job starts with SIGINT ignored, which the interpreter keeps.
signal.signal(signal.SIGINT, signal.default_int_handler)

rng = np.random.default_rng(0)
count = 600_000
centres = rng.uniform(-50, 50, size=(count, 1, 3))
vertices = (centres + rng.normal(size=(count, 3, 3))).reshape(-1, 3).astype(np.float32)
indices = np.arange(3 * count, dtype=np.uint32).reshape(-1, 3)
ids = np.arange(count, dtype=np.int32)
rays = 2_000_000 * int(sys.argv[1])
origins = rng.uniform(-60, 60, size=(rays, 3)).astype(np.float32)
dirs = rng.normal(size=(rays, 3)).astype(np.float32)

def labelled():
    lidar = korvex.Lidar(vertices, indices, ids)
    lidar.set_semantics([{"id": i, "name": f"Rock_{i}"} for i in range(0, count, 50)])
    lidar.set_class_rules([{"label": 4, "Parent": "^Rock_1"}, {"default_label": 2}])
    return lidar

def waits():
    # Nanoseconds each thread of this process has spent ready to run but kept off a CPU.
    found = {}
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/schedstat") as stat:
            found[task] = int(stat.read().split()[1])
    return found

lidar = labelled()
print("ready", flush=True)
try:
    for _ in range(5):
        lidar.get_and_reset_stats()
        lidar.scan_with_info(origins, dirs)
    print(json.dumps({"interrupted": False}))
    sys.exit(0)
except KeyboardInterrupt as interrupt:
    raised, waited = time.monotonic(), waits()
    where = traceback.extract_tb(interrupt.__traceback__)[-1].lineno
stats = lidar.get_and_reset_stats()
# Usable afterwards: a later scan matches a fresh Lidar's.
part = lidar.scan_with_info(origins[:20000], dirs[:20000])
fresh = labelled()
expected = fresh.scan_with_info(origins[:20000], dirs[:20000])
print(json.dumps({
    "interrupted": True,
    "line": where,
    "raised": raised,
    "waits": waited,
    "stats": {key: value for key, value in stats.items() if key != "label_hist"},
    "hist_total": sum(stats["label_hist"].values()),
    "rows_match": bool(np.array_equal(part.view(np.uint32), expected.view(np.uint32))),
    "stats_match": lidar.get_and_reset_stats() == fresh.get_and_reset_stats(),
}))
"""
# Where an interrupt of a scan comes from (-c code has no source for a traceback to quote).
SCAN_LINE = CHILD.splitlines().index("        lidar.scan_with_info(origins, dirs)") + 1


def waits_of(pid):
    """Nanoseconds each thread of process ``pid`` has spent ready to run but off a CPU."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                found[task] = int(stat.read().split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return found


def interrupted_scan(threads, cpus):
    """The report of a child interrupted 0.5 s into its scans, and how long after the signal the
    interrupt came, less what other processes held the child's threads off their CPUs."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(threads)],
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, cpus),
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        before = waits_of(child.pid)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0
    report = json.loads(out.strip().splitlines()[-1])
    if not report["interrupted"]:
        return report, None
    # The calling thread takes the signal, then waits for the workers to end their blocks.
    main = str(child.pid)
    kept_off = {task: after - before.get(task, 0) for task, after in report["waits"].items()}
    delayed = (kept_off.pop(main) + max(kept_off.values(), default=0)) / 1e9
    return report, report["raised"] - sent - delayed


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_ctrl_c_interrupts_a_long_scan_promptly(threads):
    if threads > available_cpus():
        pytest.skip(f"needs {threads} CPUs")
    if threads == 1 and thread_sanitizer_loaded():
        # The runtime holds a signal back until the thread calls a function it intercepts, which
        # the serial scan's loop of ray queries does not do for seconds.
        pytest.skip("ThreadSanitizer defers the signal on the serial path")
    cpus = sorted(os.sched_getaffinity(0))[-threads:]
    # A signal that comes between two scans, or after the last, is no test of a scan: try again.
    for _ in range(3):
        report, latency = interrupted_scan(threads, cpus)
        if report["interrupted"] and report["line"] == SCAN_LINE:
            break
    else:
        pytest.fail(f"no attempt interrupted a scan: {report}")
    assert latency < 0.3
    stats = report["stats"]
    outcomes = sum(stats[key] for key in ("regex_match", "legacy_match", "unclassified",
                                          "face_src", "object_src") if key in stats)
    assert 0 < stats["total_hits"] < 2_000_000 * threads
    assert report["hist_total"] == stats["total_hits"]
    assert outcomes >= stats["total_hits"] > 0
    assert report["rows_match"] and report["stats_match"]
