"""A Lidar inherited by a forked process: the child scans it (serial and parallel batches) with the
parent's results, drops it or exits with it alive without crashing, and the parent is unaffected.

The child inherits the pool's bookkeeping but none of its worker threads: joining them killed the
child with SIGSEGV, and a batch of 256 rays or more waited for them for ever."""

import concurrent.futures
import multiprocessing
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support.meshes import bits, build, rays_toward_wall, wall_mesh

COUNTS = (10, 4099)

# ThreadSanitizer keeps the parent's threads in its registry, so a forked child that starts threads
# of its own trips over their ids ("dup thread with used id") whatever the code does.
pytestmark = pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                                reason="ThreadSanitizer cannot follow threads across a fork")

lidar = None  # the Lidar that forked workers inherit


def scan_bits(count):
    origins, dirs = rays_toward_wall(count, seed=count)
    return bits(lidar.scan_with_info(origins, dirs)).tobytes()


@pytest.fixture
def inherited():
    """A module-level Lidar that has scanned, so its workers exist when the test forks."""
    global lidar
    lidar = build(*wall_mesh())
    expected = {count: scan_bits(count) for count in COUNTS}
    yield expected
    lidar = None


def wait_for_child(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("idle", [0.0, 0.05], ids=["workers awake", "workers asleep"])
@pytest.mark.parametrize("ending", ["drop", "keep"])
def test_os_fork_child_scans_and_ends_cleanly(inherited, idle, ending):
    time.sleep(idle)
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            same = all(scan_bits(count) == inherited[count] for count in COUNTS for _ in range(3))
            status = 0 if same else 3
            if ending == "drop":
                global lidar
                lidar = None
        finally:
            os._exit(status)
    assert wait_for_child(pid) == 0
    assert all(scan_bits(count) == inherited[count] for count in COUNTS)


@pytest.mark.parametrize("pool_kind", ["multiprocessing", "concurrent.futures"])
def test_fork_pools_scan_with_the_parents_results(inherited, pool_kind):
    context = multiprocessing.get_context("fork")
    jobs = [count for count in COUNTS for _ in range(4)]
    if pool_kind == "multiprocessing":
        with context.Pool(3) as pool:
            results = pool.map_async(scan_bits, jobs).get(timeout=120)
    else:
        with concurrent.futures.ProcessPoolExecutor(3, mp_context=context) as pool:
            results = list(pool.map(scan_bits, jobs, timeout=120))
    assert results == [inherited[count] for count in jobs]
    assert all(scan_bits(count) == inherited[count] for count in COUNTS)


# A child that returns from its script with the Lidar still alive, so that the interpreter's own
# finalisation destroys it; and a grandchild forked from that child. Both start threads: that, with
# the kernel's idle build threads inherited from the parent, made the exit crash.
SCRIPT = r"""
import os, sys, threading
import numpy as np
import korvex
sys.path.insert(0, sys.argv[1])
from support.meshes import rays_toward_wall, wall_mesh
lidar = korvex.Lidar(*(np.asarray(a) for a in wall_mesh()))
origins, dirs = rays_toward_wall(5000)
expected = lidar.scan_with_info(origins, dirs).tobytes()

def check_and_fork(depth):
    pid = os.fork()
    if pid == 0:
        ok = lidar.scan_with_info(origins, dirs).tobytes() == expected
        # Threads of the child's own, whose stacks take over those of the parent's threads.
        helpers = [threading.Thread(target=lambda: None) for _ in range(8)]
        for helper in helpers:
            helper.start()
        for helper in helpers:
            helper.join()
        if ok and depth > 1:
            check_and_fork(depth - 1)
        sys.exit(0 if ok else 3)  # a normal exit: the Lidar goes with the interpreter
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(4)

check_and_fork(2)
assert lidar.scan_with_info(origins, dirs).tobytes() == expected
"""


def test_forked_children_exit_normally_with_the_lidar_alive():
    done = subprocess.run([sys.executable, "-c", SCRIPT, os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_a_child_forked_by_a_signal_handler_during_a_parallel_scan_raises_instead_of_hanging():
    # The child went on with the batch but had none of the workers inside it, and waited for
    # them for ever, Ctrl-C included.
    script = f"""
import os, signal, sys, threading
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
from support.meshes import build, rays_toward_wall, wall_mesh
lidar = build(*wall_mesh())
origins, dirs = rays_toward_wall(2_000_000)
forked = []
# A handler can run inside itself (a tick pending between two of its bytecodes), so testing
# `forked` would let it fork twice: a lock's non-blocking acquire is the one atomic test-and-set.
first_tick = threading.Lock()

def fork_once(signum, frame):
    if not first_tick.acquire(blocking=False):
        return
    signal.setitimer(signal.ITIMER_REAL, 0)
    forked.append(os.fork())

def say(*words):
    # One write per line: the two processes share the pipe.
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())

signal.signal(signal.SIGALRM, fork_once)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
try:
    lidar.scan_with_info(origins, dirs)
    outcome = "rows"
except RuntimeError as error:
    outcome = str(error)
signal.setitimer(signal.ITIMER_REAL, 0)
if forked and forked[0] == 0:
    say(outcome)
    os._exit(0)
if forked:
    _, status = os.waitpid(forked[0], 0)
    say("parent", outcome, os.waitstatus_to_exitcode(status))
else:
    say("parent", outcome, "no fork")
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    lines = sorted(done.stdout.splitlines())
    if lines == ["parent rows no fork"]:
        pytest.skip("the scan ended before the timer forked")
    assert len(lines) == 2, lines
    assert lines[0] == "parent rows 0"
    assert lines[1] in (
        "rows",  # forked after the workers had left the batch
        "the process forked during a scan: the rays of the scan's other threads were not cast "
        "in this process",
    )
