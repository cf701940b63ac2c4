"""A local pool whose worker is killed while it waits for a frame: the pool ends whole."""

import os
import signal
import threading
import time
from concurrent.futures.process import BrokenProcessPool

from korvex_tools.dataset.backends import LocalBackend
from korvex_tools.dataset.workers import WorkerSettings
from korvex_tools.output.frame_output import OutputSettings

READ, FUTEX = 0, 202  # the x86-64 system calls an idle worker waits in


def waiting_in(pid):
    """The system call that process ``pid`` waits in; None while it runs."""
    with open(f"/proc/{pid}/syscall") as syscall:
        call = syscall.read().split()[0]
    return int(call) if call.isdigit() else None


def test_a_worker_killed_holding_the_frame_queue_does_not_hang_the_pool(
    city, sensor, frames, tmp_path
):
    # An idle worker waits for the next frame inside the frame queue's lock (reading its pipe),
    # the others wait for the lock. SIGKILL of the one inside left the lock held: the pool, now
    # broken, sent the others SIGTERM, which workers ignore, and its shutdown spun for ever.
    backend = LocalBackend(
        city, WorkerSettings(sensor, OutputSettings(str(tmp_path), ("npz",))), 2, 1, retries=0
    )
    for task in frames[:2]:  # a frame each: the pool starts a worker for each
        backend.submit(task)
    assert [type(backend.wait()[1]).__name__ for _ in range(2)] == ["FrameResult"] * 2
    pool = backend._live_pool()
    deadline = time.monotonic() + 30
    while True:
        workers = [process.pid for process in pool._processes.values()]
        calls = {pid: waiting_in(pid) for pid in workers}
        if len(calls) == 2 and sorted(calls.values(), key=str) == [READ, FUTEX]:
            break
        assert time.monotonic() < deadline, f"the workers never both waited: {calls}"
        time.sleep(0.05)
    (inside,) = [pid for pid, call in calls.items() if call == READ]
    os.kill(inside, signal.SIGKILL)
    backend.submit(frames[2])
    outcomes = []

    def fail_and_close():
        outcomes.append(backend.wait()[1])
        backend.close()

    ending = threading.Thread(target=fail_and_close, daemon=True)
    ending.start()
    ending.join(60)
    assert not ending.is_alive(), "the broken pool never ended"
    assert [type(outcome) for outcome in outcomes] == [BrokenProcessPool]
    assert all(not os.path.exists(f"/proc/{pid}") or _ended(pid) for pid in workers)


def _ended(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
