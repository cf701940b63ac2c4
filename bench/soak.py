"""Soak: build, configure, scan (serially and on the pool) and drop a Lidar many times, and check
that the process's threads, open files and resident memory come back to their starting level.

    .venv/bin/python bench/soak.py                 2,000 cycles
    .venv/bin/python bench/soak.py --cycles 500    another number

Each cycle also makes every setter fail once (a pattern that does not compile, an object without a
name, a float key), so the error paths are soaked too. The starting level is taken after a warm-up
that has the kernel start all the threads of its own pool, which lives as long as the process.
Prints the levels every tenth of the run; exits 1 if threads or files did not come back, or if the
resident memory grew by more than --rss-tolerance MiB.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys

import numpy as np

import korvex

OBJECTS = [
    {"id": 0, "name": "Street"},
    {"id": 1, "name": "Car", "parent": "Street"},
    {"id": 2, "name": "Wheel", "parent": "Car", "class": "wheel"},
    {"id": 3, "name": "Sign", "class_id": 9, "class": "sign"},
]
RULES = [
    {"label": 4, "Parent": "car", "Exclude": ["^Bus$"]},
    {"label": 7, "object_class_id": 9},
    {"id": 2, "label": "Street"},
    {"default_label": 3},
]
FAILING_CALLS = [
    ("set_class_rules", [{"label": 1}, {"label": 2, "Parent": "("}], RuntimeError),
    ("set_semantics", [{"id": 0, "name": "A"}, {"id": 1}], KeyError),
    ("set_face_class_map", {1: 2, 2.5: 3}, RuntimeError),
    ("set_prim_class_ids", np.zeros(3, np.int32), RuntimeError),
]


def strip(count):
    """`count` small triangles in a row at z = 5, triangle i of object i % 5, and one ray straight
    onto each of them."""
    vertices = np.zeros((3 * count, 3), np.float32)
    vertices[:, 0] = np.repeat(np.arange(count), 3) + np.tile([0, 0.9, 0], count)
    vertices[:, 1] = np.tile([0, 0, 0.9], count)
    vertices[:, 2] = 5
    indices = np.arange(3 * count, dtype=np.uint32).reshape(count, 3)
    origins = np.zeros((count, 3), np.float32)
    origins[:, 0] = np.arange(count) + 0.25
    origins[:, 1] = 0.25
    dirs = np.tile(np.float32([0, 0, 1]), (count, 1))
    return vertices, indices, (np.arange(count) % 5).astype(np.int32), origins, dirs


def one_cycle(mesh):
    vertices, indices, object_ids, origins, dirs = mesh
    lidar = korvex.Lidar(vertices, indices, object_ids)
    lidar.set_semantics(OBJECTS)
    lidar.set_class_rules(RULES)
    lidar.set_prim_class_ids((np.arange(len(indices)) % 7 == 0).astype(np.int32) * 5)
    lidar.set_face_class_map({5: 50})
    lidar.set_object_class_map({9: 90})
    for method, argument, error in FAILING_CALLS:
        try:
            getattr(lidar, method)(argument)
        except error:
            pass
        else:
            raise AssertionError(f"{method} did not fail")
    lidar.set_class_rules(RULES)
    serial = lidar.scan_with_info(origins[:100], dirs[:100])
    parallel = lidar.scan_with_info(origins, dirs)
    if not np.array_equal(serial, parallel[:100]):
        raise AssertionError("the serial and the parallel scan disagree")
    stats = lidar.get_and_reset_stats()
    if stats["total_hits"] != 100 + len(origins):
        raise AssertionError(f"unexpected hit count {stats['total_hits']}")
    lidar.get_class_map()


def levels():
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")), rss


def warm_up(mesh):
    # A large scene makes the kernel start every thread of its process-wide pool.
    big = np.random.default_rng(0).uniform(-100, 100, (300_000, 3)).astype(np.float32)
    korvex.Lidar(big, np.arange(300_000, dtype=np.uint32).reshape(-1, 3), np.zeros(100_000, np.int32))
    for _ in range(20):
        one_cycle(mesh)
    gc.collect()


def soak(cycles, report=print):
    """Runs the cycles; returns (threads, fds, rss KiB) at the start and at the end."""
    mesh = strip(2000)
    warm_up(mesh)
    start = levels()
    report(f"{'cycle':>7} {'threads':>8} {'fds':>5} {'RSS KiB':>9}")
    report(f"{0:>7} {start[0]:>8} {start[1]:>5} {start[2]:>9}")
    for cycle in range(1, cycles + 1):
        one_cycle(mesh)
        if cycle % max(1, cycles // 10) == 0 or cycle == cycles:
            gc.collect()
            now = levels()
            report(f"{cycle:>7} {now[0]:>8} {now[1]:>5} {now[2]:>9}")
    gc.collect()
    return start, levels()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=2000)
    parser.add_argument("--rss-tolerance", type=float, default=8.0, help="MiB")
    args = parser.parse_args()
    start, end = soak(args.cycles)
    grown = (end[2] - start[2]) / 1024
    print(f"threads {start[0]} -> {end[0]}, open files {start[1]} -> {end[1]}, "
          f"RSS {start[2]} -> {end[2]} KiB ({grown:+.1f} MiB)")
    clean = end[:2] == start[:2] and grown <= args.rss_tolerance
    print("clean" if clean else "NOT CLEAN")
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
