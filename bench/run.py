"""The benchmark, in one command:

    .venv/bin/python bench/run.py            the full run: writes docs/performance.md and the plots
    .venv/bin/python bench/run.py --quick    the smallest scene, a small frame, two repetitions:
                                             keeps the benchmark working (writes build/bench/quick)

It builds the limit harness (bench/limit_harness.cpp) with CMake, then runs one stage per scene
size and thread count (T = 1, 4 and all CPUs of this process), each in a fresh process pinned to T
CPUs, and at T = all a second, busy stage with two of those CPUs kept busy by spinning processes.
A stage times, side by side: the module's scan_with_info under four label configurations, the
harness's three bare loops, and the peers (open3d, trimesh with embreex) when they are installed
(pip install -e '.[peers]'), in the same process as the module, whose hits must agree with the
harness's before their times count; back to back and after idle pauses. It also times scene
construction, korvex_tools.scan end to end and the two pictures of a frame, and measures the peak
extra memory of a scan. Once per run: the holes each engine leaves on the no-holes scenes, and the
CPU time of an idle Lidar.

No figure here is asserted anywhere: the targets are reported as met or not met.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.util
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
# The work tree's companion package, not a copy installed earlier.
sys.path.insert(0, str(ROOT))
# Stages import the copy of the module that the driver took when the run started, so that a
# reinstall during a run cannot leave its stages measuring two different builds.
MODULE_COPY = "KORVEX_BENCH_MODULE_DIR"
if os.environ.get(MODULE_COPY):
    sys.path.insert(0, os.environ[MODULE_COPY])

SIZES = (10_000, 50_000, 250_000, 1_000_000, 4_000_000)
# CPUs that spinning processes keep busy in the busy stage.
BUSY_CPUS = 2
IDLE_SECONDS = 10.0
SWEEP_SIZE = 1_000_000
SWEEP_RULES = (7, 10, 100)

TEMPLATE = """# Performance

How fast a scan is, measured against the kernel itself and against two peers. Produced by

    .venv/bin/python bench/run.py            # full run, about half an hour; rewrites the section below
    .venv/bin/python bench/run.py --quick    # smallest scene only, under a minute (CI)

<!-- results:begin -->
<!-- results:end -->
"""


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="korvex benchmark", prog="bench/run.py")
    parser.add_argument("--quick", action="store_true",
                        help="smallest scene, small frame, two repetitions (CI)")
    parser.add_argument("--out", type=Path, help="where the document, plots and raw results go "
                        "(default: docs/, or build/bench/quick with --quick; the raw results "
                        "of a run into docs/ go to build/bench/full)")
    parser.add_argument("--sizes", type=lambda text: [int(float(v)) for v in text.split(",")],
                        help="comma-separated triangle budgets (default: 10k to 4M)")
    parser.add_argument("--threads", type=lambda text: [int(v) for v in text.split(",")],
                        help="comma-separated thread counts (default: 1 and all CPUs)")
    parser.add_argument("--reps", type=int, help="timed repetitions per engine (default 25)")
    parser.add_argument("--budget", type=float,
                        help="seconds of timed runs after which an engine stops repeating")
    parser.add_argument("--no-peers", action="store_true", help="skip open3d and trimesh")
    # Internal: one stage, or one memory probe, in this process.
    parser.add_argument("--stage", nargs=3, metavar=("SIZE", "DATA_DIR", "RESULT"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--memory-probe", nargs=3, metavar=("SIZE", "DATA_DIR", "RAYS"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--idle-probe", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--busy", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--harness", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--sweep", default="", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.sizes = args.sizes or ([SIZES[0]] if args.quick else list(SIZES))
    args.reps = args.reps or (2 if args.quick else 25)
    args.budget = args.budget or (2.0 if args.quick else 20.0)
    args.out = args.out or (ROOT / "build" / "bench" / "quick" if args.quick else ROOT / "docs")
    return args


def stage_main(args: argparse.Namespace) -> int:
    from stage import run_stage

    size, data_dir, result_path = int(args.stage[0]), args.stage[1], args.stage[2]
    sweep = [int(v) for v in args.sweep.split(",") if v]
    result = run_stage(size, len(os.sched_getaffinity(0)), data_dir, args.harness, args.reps,
                       args.budget, args.quick, not args.no_peers, sweep, args.busy)
    Path(result_path).write_text(json.dumps(result))
    return 0


def probe_main(args: argparse.Namespace) -> int:
    from stage import memory_probe

    size, data_dir, name = args.memory_probe
    print(json.dumps(memory_probe(int(size), data_dir, name)))
    return 0


def idle_main(args: argparse.Namespace) -> int:
    from idle import idle_probe

    print(json.dumps(idle_probe(args.idle_probe)))
    return 0


def cpu_sets(counts: list[int] | None) -> list[list[int]]:
    """The CPU sets of the stages: the last CPUs of this process (CPU 0 takes most interrupts),
    1, 4 and all of them."""
    allowed = sorted(os.sched_getaffinity(0))
    counts = counts or sorted({1, min(4, len(allowed)), len(allowed)})
    sets = []
    for count in counts:
        if not 1 <= count <= len(allowed):
            raise SystemExit(f"bench/run.py: this process may use {len(allowed)} CPUs, not {count}")
        sets.append(allowed[-count:])
    return sets


def busy_seconds() -> float:
    """CPU seconds the whole machine has spent busy since boot (user, system, interrupts)."""
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    ticks = os.sysconf("SC_CLK_TCK")
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / ticks


def run_stages(args: argparse.Namespace, harness: Path, work_dir: Path) -> list[dict]:
    results = []
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    children_before = usage.ru_utime + usage.ru_stime
    all_cpus = len(os.sched_getaffinity(0))
    for size in args.sizes:
        stages = [(cpus, 0) for cpus in cpu_sets(args.threads)]
        stages += [(cpus, BUSY_CPUS) for cpus, _ in stages if len(cpus) == all_cpus > BUSY_CPUS]
        for cpus, busy in stages:
            data_dir = work_dir / f"data_{size}"
            result_path = work_dir / f"stage_{size}_{len(cpus)}{'_busy' if busy else ''}.json"
            sweep = SWEEP_RULES if size == min(args.sizes, key=lambda s: abs(s - SWEEP_SIZE)) \
                and not args.quick else ()
            command = [sys.executable, str(Path(__file__).resolve()), "--stage", str(size),
                       str(data_dir), str(result_path), "--harness", str(harness),
                       "--reps", str(args.reps), "--budget", str(args.budget),
                       "--sweep", ",".join(map(str, sweep))]
            command += ["--quick"] if args.quick else []
            command += ["--no-peers"] if args.no_peers else []
            command += ["--busy", str(busy)] if busy else []
            started = time.perf_counter()
            print(f"== stage: {size:,} triangles, T={len(cpus)}"
                  f"{f', {busy} CPUs kept busy' if busy else ''}", flush=True)
            before = busy_seconds()
            done = subprocess.run(command, preexec_fn=lambda cpus=cpus: os.sched_setaffinity(0, cpus))
            if done.returncode != 0:
                raise SystemExit(f"bench/run.py: the stage for {size} triangles at T={len(cpus)} "
                                 f"failed (exit status {done.returncode})")
            result = json.loads(result_path.read_text())
            wall = time.perf_counter() - started
            # CPU time the machine spent on anything but this stage: other work on a shared
            # machine perturbs the all-CPU figures most, so the document shows it.
            own = resource.getrusage(resource.RUSAGE_CHILDREN)
            own_seconds = own.ru_utime + own.ru_stime - children_before
            children_before = own.ru_utime + own.ru_stime
            result["foreign_cpus"] = max(0.0, (busy_seconds() - before - own_seconds) / wall)
            results.append(result)
            print(f"   done in {wall:.0f} s; other processes kept {result['foreign_cpus']:.1f} "
                  "CPUs busy meanwhile", flush=True)
    return results


def run_once_per_run(args: argparse.Namespace) -> dict:
    """The holes of each engine on the no-holes scenes, and the CPU time of an idle Lidar."""
    from engines import peer_status
    from holes import measure_holes

    peers = peer_status() if not args.no_peers else {}
    print("== holes on the no-holes scenes", flush=True)
    extra: dict = {"holes": measure_holes(peers)}
    seconds = 1.0 if args.quick else IDLE_SECONDS
    print(f"== CPU time of an idle Lidar over {seconds:g} s", flush=True)
    done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--idle-probe",
                           str(seconds)], capture_output=True, text=True)
    extra["idle"] = (json.loads(done.stdout.strip().splitlines()[-1]) if done.returncode == 0
                     else {"error": done.stderr[-2000:]})
    return extra


def snapshot(path: Path, directory: Path) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    copy = directory / path.name
    shutil.copy2(path, copy)
    return copy


def run_info(args: argparse.Namespace) -> dict:
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    # The module measured is the one installed in this interpreter, built from whatever the work
    # tree held at its last install: say so when the core has changes not committed yet.
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "module", "scene",
                            "scan", "semantics", "rules"], capture_output=True, text=True).stdout
    if dirty.strip():
        commit += " with uncommitted changes to the core"
    module = Path(os.environ[MODULE_COPY]).glob("korvex*.so")
    built = [datetime.datetime.fromtimestamp(p.stat().st_mtime).strftime("%H:%M") for p in module]
    commit += f", module installed at {built[0] if built else '?'}"
    return {"date": datetime.date.today().isoformat(), "commit": commit, "machine": model,
            "cores": len(os.sched_getaffinity(0)), "reps": args.reps, "budget": args.budget,
            "mode": "quick" if args.quick else "full"}


def main(argv: list[str]) -> int:
    args = parse(argv)
    if args.stage:
        return stage_main(args)
    if args.memory_probe:
        return probe_main(args)
    if args.idle_probe:
        return idle_main(args)

    from engines import build_harness
    from report import plot, results_markdown, throughput_table, verdict_table, write_document

    work_dir = ROOT / "build" / "bench" / ("quick" if args.quick else "full")
    work_dir.mkdir(parents=True, exist_ok=True)
    print("== building the limit harness", flush=True)
    harness = snapshot(build_harness(ROOT / "build" / "bench" / "cmake"), work_dir / "bin")
    module = importlib.util.find_spec("korvex")
    if module is None or module.origin is None:
        raise SystemExit("bench/run.py: the module korvex is not installed in this interpreter")
    os.environ[MODULE_COPY] = str(snapshot(Path(module.origin), work_dir / "module").parent)
    extra = run_once_per_run(args)
    results = run_stages(args, harness, work_dir)

    args.out.mkdir(parents=True, exist_ok=True)
    info = run_info(args)
    # Raw samples stay out of docs/; a run given another --out keeps them there, beside its document.
    in_docs = args.out.resolve() == (ROOT / "docs").resolve()
    raw = (work_dir if in_docs else args.out) / "results.json"
    raw.write_text(json.dumps({"run": info, "stages": results, **extra}, indent=1))
    plots = plot(results, args.out)
    document = args.out / "performance.md"
    write_document(document, results_markdown(results, info, plots, extra), TEMPLATE)
    all_threads = max(s["threads"] for s in results)
    print()
    print(throughput_table(results, "spin", all_threads, busy=False))
    print()
    print(verdict_table(results))
    print(f"\nwritten: {document}, {', '.join(str(p) for p in plots)}; raw: {raw}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
