"""What the reliability tests read about their own process: threads, open files, resident memory,
and whether a sanitizer runtime is loaded; and a runner for checks that need a process of their own
(resource limits, or a case that could end the process)."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.meshes import build

# A child interpreter imports `support` as the tests do: from the tests folder.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHILD_PATH = [os.environ.get("PYTHONPATH", ""), TESTS]


def thread_count():
    return len(os.listdir("/proc/self/task"))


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


def saturate_kernel_threads():
    """Builds one large scene, so that the kernel's own thread pool (which lives as long as the
    process) has started all the threads it ever will: thread counts taken after this only see the
    Lidars' own workers come and go."""
    triangles = 100_000
    vertices = np.random.default_rng(0).uniform(-100, 100, (3 * triangles, 3))
    indices = np.arange(3 * triangles).reshape(triangles, 3)
    build(vertices, indices, np.zeros(triangles))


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
