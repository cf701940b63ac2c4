"""korvex-scan dataset: scan many frames in parallel into a labelled dataset with a manifest.

Exit status: 0 when every frame is complete, 1 for bad input or frames that
failed (rerun the same command to retry them), 2 for a bad command line and
130 when interrupted (rerun to resume).
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, Sequence

from . import cli
from .dataset import DatasetJob, DatasetReport, frames_of, load_frames, run_dataset
from .dataset_workers import FrameResult
from .errors import ToolsError
from .presets import PRESETS
from .rules_io import load_rules
from .sensor_io import sensor_by_name_or_file
from .stats import summary
from .writers import FORMATS

PROG = "korvex-scan dataset"


def build_parser() -> argparse.ArgumentParser:
    parser = cli._Parser(
        prog=PROG,
        description="Scan many frames of a scene in parallel, on this machine or a Ray cluster, into one point "
        "cloud per frame and a manifest. Rerunning the same command into the same folder resumes the job.",
    )
    source = parser.add_argument_group("scene")
    source.add_argument("scene", nargs="?", help="scene file: .obj, .ply, .stl, .gltf, .glb")
    source.add_argument("--city", action="store_true", help="the embedded procedural city instead")
    source.add_argument("--triangles", type=int, default=50_000, help="triangle budget of the city (default 50000)")
    source.add_argument("--seed", type=int, default=0, help="seed of the city (default 0)")
    source.add_argument("--classes", metavar="FILE", help="class table (JSON/YAML) naming classes of a scene file's nodes")
    source.add_argument("--rules", metavar="FILE", help="class rules (JSON/YAML list); replaces the city's own rules")
    sensing = parser.add_argument_group("sensor and frames")
    sensing.add_argument("--sensor", default="spin-32", help=f"preset ({', '.join(PRESETS)}) or sensor file (default spin-32)")
    sensing.add_argument("--frames-file", metavar="FILE", help="trajectories and poses (JSON/YAML list) instead of one --trajectory; --start is where lines without a start begin")
    sensing.add_argument("--frames", type=int, help="number of frames along --trajectory (default 1)")
    sensing.add_argument("--trajectory", choices=("line", "circle", "static"), default="line", help="platform path (default line)")
    sensing.add_argument("--start", type=float, nargs=3, metavar=("X", "Y", "Z"), help="start position (default: the scene's own, or above its centre)")
    sensing.add_argument("--heading", type=float, default=0.0, help="heading in degrees from +x (default 0)")
    sensing.add_argument("--speed", type=float, default=10.0, help="speed in m/s (default 10)")
    sensing.add_argument("--radius", type=float, default=20.0, help="radius of the circle in m (default 20)")
    sensing.add_argument("--frame", choices=("world", "sensor"), default="world", help="coordinates of the points (default world)")
    output = parser.add_argument_group("output")
    output.add_argument("--out", required=True, metavar="DIR", help="output folder; an earlier run of the same job there is resumed")
    output.add_argument("--format", choices=FORMATS, default="ply", help="point cloud format (default ply)")
    output.add_argument("--pcd-ascii", action="store_true", help="write PCD data as text instead of binary")
    output.add_argument("--no-progress", action="store_true", help="no progress bar")
    running = parser.add_argument_group("running")
    running.add_argument("--backend", choices=("local", "ray"), default="local", help="a process pool here, or Ray (default local)")
    running.add_argument("--address", metavar="ADDR", help="address of a running Ray cluster (host:port or auto); without it a local Ray instance is started")
    running.add_argument("--workers", type=int, help="worker processes or actors (default: as many as the CPUs allow)")
    running.add_argument("--cpus-per-worker", type=int, default=1, metavar="N", help="CPUs of each worker; its Lidar gets one thread per CPU (default 1)")
    running.add_argument("--retries", type=int, default=3, metavar="N", help="times a failed or lost frame is tried again (default 3)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the dataset job of ``argv``; returns the exit status."""
    args = build_parser().parse_args(argv)
    return cli.run_reporting_errors(
        _run, args, PROG, "interrupted; run the same command again to resume"
    )


def _run(args: argparse.Namespace) -> int:
    if args.frames_file and args.frames is not None:
        raise ToolsError("give either --frames-file or --frames")
    count = 1 if args.frames is None else args.frames
    if count < 0:
        raise ToolsError("--frames must not be negative")
    sensor = sensor_by_name_or_file(args.sensor)
    rules = load_rules(args.rules) if args.rules else None
    scene = cli._scene(args)
    if rules is not None:
        scene.rules = rules
    if args.frames_file:
        frames = load_frames(args.frames_file, sensor, cli._start(args, scene))
    else:
        frames = frames_of([(cli._trajectory(args, scene), count)], sensor)
    source = f"city ({args.triangles} triangles, seed {args.seed})" if args.city else str(args.scene)
    job = DatasetJob(scene, sensor, frames, args.out, args.format, args.frame, not args.pcd_ascii, source)
    bar = _Progress(args.no_progress)
    try:
        report = run_dataset(
            job, args.backend, args.workers, args.cpus_per_worker, args.address, args.retries, bar.update
        )
    finally:
        bar.close()
    print(_header(job, args, report))
    if report.scanned:
        print(summary(report.stats, report.names))
    if report.failed:
        first = min(report.failed)
        return cli.fail(
            PROG,
            f"{len(report.failed)} of {report.total} frames failed (frame {first}: {report.failed[first]}); "
            "run the same command again to retry them"
        )
    return 0


class _Progress:
    """A tqdm bar over the job's frames, starting at the frames already complete."""

    def __init__(self, off: bool) -> None:
        self.off = off
        self.bar: Any = None

    def update(self, done: int, total: int, result: FrameResult | None) -> None:
        if self.bar is None:
            from tqdm import tqdm

            # disable=None: a bar on a terminal only, so logs and pipes stay clean.
            self.bar = tqdm(total=total, initial=done, desc=PROG, unit="frame", disable=True if self.off else None, file=sys.stderr)
        elif result is not None:
            self.bar.update(done - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _header(job: DatasetJob, args: argparse.Namespace, report: DatasetReport) -> str:
    sequences = len({task.sequence for task in job.frames})
    where = f"ray{' at ' + args.address if args.address else ''}" if args.backend == "ray" else "local processes"
    return (
        f"scene: {job.source}, {job.scene.triangle_count} triangles, {len(job.scene.semantics)} objects\n"
        f"sensor: {args.sensor}, {job.sensor.rays_per_frame} rays per frame\n"
        f"frames: {report.total} in {sequences} sequence(s); {report.skipped} already complete, "
        f"{report.scanned} scanned on {where}, {len(report.failed)} failed\n"
        f"written: {job.fmt} in {job.out}; manifest: {report.manifest}"
    )
