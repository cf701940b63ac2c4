"""Where a scan's instructions go, next to the limit harness's: callgrind on both, per ray.

    .venv/bin/python bench/profile.py [--size 250000] [--rays spin|random]

Needs valgrind. Builds an unstripped copy of the module and the harness in build/bench/profile
(the installed module is stripped), then runs, pinned to one CPU (so the scan takes its serial
path and the harness one thread):

- the harness, casting the ray set three times; only its per-ray loop is counted;
- a Python process per label configuration (bare, no rules, 40 rules, 400 rules) that scans the
  same rays three times; the third scan is counted alone, so what the first scan derives from a
  configuration is left out.

It prints instructions per ray by where they are spent. Instruction counts leave out memory
stalls: on large scenes with incoherent rays the module's per-hit table reads cost more time than
their instruction share says (compare the timed bare and no-rules figures of bench/run.py).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(ROOT))

from engines import find_tool  # noqa: E402 - after the sys.path set-up above

BUILD = ROOT / "build" / "bench" / "profile"
CONFIGS = ("bare", "none", "r40", "r400")

SCAN_SCRIPT = """
import sys
sys.path[:0] = [{build!r}, {root!r}, {bench!r}]
import numpy as np
import korvex
from korvex_tools.scene.city import generate_city
from workloads import labelled_lidar, rule_config
scene = generate_city({size}, seed=0)
origins, dirs = np.load({origins!r}), np.load({dirs!r})
if {config!r} == "bare":
    lidar = korvex.Lidar(scene.vertices, scene.indices, scene.prim_obj_ids)
else:
    lidar = labelled_lidar(scene)
    lidar.set_class_rules([] if {config!r} == "none" else rule_config(int({config!r}[1:])))
for _ in range(3):
    lidar.scan_with_info(origins, dirs)
"""


def build() -> None:
    cmake, ninja = find_tool("cmake"), find_tool("ninja")
    pybind = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True,
                            text=True, check=True).stdout.strip()
    if not (BUILD / "CMakeCache.txt").exists():
        command = [cmake, "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                   "-DCMAKE_CXX_FLAGS=-g", "-DKORVEX_BUILD_MODULE=ON", "-DKORVEX_BUILD_BENCH=ON",
                   f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind}"]
        if ninja:
            command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
        subprocess.run(command, check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(BUILD), "-j", str(len(os.sched_getaffinity(0)))],
                   check=True, capture_output=True)


def self_costs(path: Path) -> dict[str, int]:
    """Exclusive instruction counts per function of one callgrind output file."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", str(path)],
                          capture_output=True, text=True, check=True).stdout
    costs, total = {}, None
    for line in text.splitlines():
        match = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+(.*)$", line)
        if not match:
            continue
        cost = int(match.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in match.group(2):
            total = cost
        # A part dumped in the middle of a call lists the frames still open with the whole cost.
        elif cost != total:
            costs[match.group(2)] = cost
    return costs


def group(function: str) -> str:
    """Where a function's instructions count: the kernel, the label cascade, and so on."""
    if "libembree" in function:
        if "rtcGetGeometry" in function:
            return "kernel: geometry and user-data lookups"
        return "kernel: ray query"
    if "LabelCache" in function or "resolve" in function or "count_outcome" in function:
        return "label cascade (cache, counts)"
    if "add_counts" in function:
        return "statistics flush"
    if "scan_with_info" in function:
        return "scan set-up (result buffer, NaN fill)"
    if "korvex.cpython" in function or "cast_range" in function:
        return "per-ray loop of the caller"
    return "other (Python, NumPy, allocator)"


def run(command: list[str], cpu: int) -> None:
    subprocess.run(["taskset", "-c", str(cpu), *command], check=True, capture_output=True)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="bench/profile.py", description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=250_000)
    parser.add_argument("--rays", default="spin", choices=("spin", "random"))
    args = parser.parse_args(argv)
    if find_tool("valgrind") is None:
        raise SystemExit("bench/profile.py needs valgrind (apt-get install valgrind)")
    build()

    from workloads import make_workload, write_mesh, write_rays

    # Not the last CPU, which bench/run.py gives its T=1 stages.
    cpu = sorted(os.sched_getaffinity(0))[0]
    with tempfile.TemporaryDirectory() as tmp:
        workload = make_workload(args.size)
        write_mesh(workload.scene, tmp)
        rays = workload.ray_sets[args.rays]
        origins, dirs = write_rays(rays, tmp)
        per_ray: dict[str, dict[str, float]] = {}

        out = Path(tmp) / "harness.cg"
        commands = f"rays r {origins} {dirs}\n" + "cast r spin 1 1 1\n" * 3 + "quit\n"
        subprocess.run(["taskset", "-c", str(cpu), "valgrind", "--tool=callgrind",
                        f"--callgrind-out-file={out}", "--collect-atstart=no",
                        "--toggle-collect=*cast_range*", str(BUILD / "bench" / "limit_harness"),
                        tmp, "--serve"], input=commands, text=True, check=True,
                       capture_output=True)
        per_ray["limit"] = grouped(self_costs(out), 3 * rays.count)

        for config in CONFIGS:
            script = Path(tmp) / f"scan_{config}.py"
            script.write_text(SCAN_SCRIPT.format(build=str(BUILD), root=str(ROOT),
                                                 bench=str(BENCH), size=args.size,
                                                 origins=origins, dirs=dirs, config=config))
            out = Path(tmp) / f"{config}.cg"
            run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                 "--dump-before=korvex::scan_with_info*", sys.executable, str(script)], cpu)
            # Parts: 1 before the first scan, 2 and 3 the first two scans, the last the third.
            per_ray[config] = grouped(self_costs(Path(f"{out}.3")), rays.count)

    groups = sorted({g for costs in per_ray.values() for g, cost in costs.items() if cost >= 0.05})
    names = list(per_ray)
    print(f"instructions per ray, {workload.scene.triangle_count:,} triangles, {args.rays} rays "
          f"({rays.count:,}), T=1\n")
    print("| where | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for g in groups:
        print(f"| {g} | " + " | ".join(f"{per_ray[n].get(g, 0.0):.1f}" for n in names) + " |")
    print("| **total** | " + " | ".join(f"{sum(per_ray[n].values()):.1f}" for n in names) + " |")
    return 0


def grouped(costs: dict[str, int], rays: int) -> dict[str, float]:
    totals: dict[str, float] = defaultdict(float)
    for function, cost in costs.items():
        totals[group(function)] += cost / rays
    return dict(totals)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
