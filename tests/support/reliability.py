"""What the reliability tests read about their own process: threads, open files, resident memory,
and whether a sanitizer runtime is loaded; a runner for checks that need a process of their own
(resource limits, or a case that could end the process); and one for calls on a thread with a
stack of a given size."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

# A child interpreter imports `support` as the tests do: from the tests folder.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHILD_PATH = [os.environ.get("PYTHONPATH", ""), TESTS]


def thread_count():
    return len(os.listdir("/proc/self/task"))


# What the Lidars' worker threads are called; the kernel's own build threads have other names.
WORKER_THREAD_NAME = "korvex-worker"


def worker_thread_count():
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().strip() == WORKER_THREAD_NAME
        except FileNotFoundError:  # a thread that ended while the folder was read
            pass
    return count


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def sanitizer_loaded():
    preload = os.environ.get("LD_PRELOAD", "")
    return "libasan" in preload or "libtsan" in preload


def thread_sanitizer_loaded():
    return "libtsan" in os.environ.get("LD_PRELOAD", "")


# The sanitizer runtimes end the process when an allocation fails instead of letting operator new
# throw, and their shadow memory cannot live under an address-space limit.
needs_plain_allocator = pytest.mark.skipif(
    sanitizer_loaded(), reason="a sanitizer runtime ends the process on a failed allocation"
)


def run_isolated(source, stack_kib=None):
    """Runs `source` in a new interpreter that imports what the tests import and returns the JSON
    value it prints last. Asserts a clean exit. With `stack_kib` the interpreter starts under that
    stack limit, which the platform also takes as the default stack size of every new thread."""
    command = [sys.executable, "-c", textwrap.dedent(source)]
    if stack_kib is not None:
        command = ["bash", "-c", f'ulimit -s {stack_kib} && exec "$0" "$@"'] + command
    child = subprocess.run(
        command,
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, CHILD_PATH))},
    )
    assert child.returncode == 0, f"exit status {child.returncode}\n{child.stdout}\n{child.stderr}"
    return json.loads(child.stdout.strip().splitlines()[-1])


def on_thread(stack_size, call):
    """call() on a thread with the given stack; returns what it returned or raised."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except Exception as error:
            outcome.append(error)

    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    return outcome[0]
