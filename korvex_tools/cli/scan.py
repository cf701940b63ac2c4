"""korvex-scan: scan a scene file or the embedded city along a simple trajectory.

Exit status: 0 on success, 1 for bad input (a missing or unreadable file, a
malformed rule file, an unknown preset) and 2 for a bad command line; the
reason is one line on stderr. Output files are complete or absent.

``korvex-scan dataset ...`` runs a dataset job instead (see ``cli.dataset``).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import ToolsError
from .._files import remove_stale_parts
from ..geometry.poses import Pose
from ..output.labels import label_names
from ..output.pictures import bird_eye_view, range_image
from ..output.summary import add_stats, summary
from ..output.writers import FORMATS, write_points
from ..scene.rule_files import apply_rules, load_rules
from ..scene.scene import Scene
from ..sensing.results import hit_mask
from ..sensing.scanning import scan_frames
from ..sensing.sensors import Sensor
from .common import (
    PROG,
    Parser,
    add_motion_arguments,
    add_output_switches,
    add_scene_arguments,
    add_sensor_argument,
    lidar_of,
    progress_bar,
    run_reporting_errors,
    scene_of,
    sensor_of,
    trajectory_of,
)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Scan a scene with a simulated LiDAR and write labelled point clouds.",
        epilog=f"{PROG} dataset --help: many frames in parallel (locally or on Ray) with a "
        "manifest.",
    )
    add_scene_arguments(parser)
    sensing = parser.add_argument_group("sensor and motion")
    add_sensor_argument(sensing)
    sensing.add_argument("--frames", type=int, default=1, help="number of frames (default 1)")
    add_motion_arguments(sensing)
    output = parser.add_argument_group("output")
    output.add_argument(
        "--out", default="scan_out", metavar="DIR", help="output folder (default scan_out)"
    )
    output.add_argument(
        "--format",
        action="append",
        metavar="FMT",
        help=f"point cloud format(s), comma separated or repeated: {', '.join(FORMATS)}, none "
        "(default ply)",
    )
    output.add_argument(
        "--pictures",
        action="store_true",
        help="also write a bird's-eye view and a range image per frame",
    )
    add_output_switches(output)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run korvex-scan with ``argv`` (default: the process's arguments); returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["dataset"]:
        # A scene file always has a suffix, so the bare word never names one.
        from .dataset import main as dataset_main

        return dataset_main(arguments[1:])
    args = build_parser().parse_args(arguments)
    return run_reporting_errors(_run, args, PROG)


def _run(args: argparse.Namespace) -> int:
    formats = _formats(args.format)
    if args.frames < 0:
        raise ToolsError("--frames must not be negative")
    sensor = sensor_of(args)
    rules = load_rules(args.rules) if args.rules else None
    scene = scene_of(args)
    lidar = lidar_of(scene)
    if rules is not None:
        apply_rules(lidar, rules, args.rules)
    names = label_names(lidar, scene.class_names)
    trajectory = trajectory_of(args, scene)
    out = Path(args.out)
    if formats or args.pictures:
        out.mkdir(parents=True, exist_ok=True)
        # What runs killed while they wrote here left (never a file that a live writer holds).
        remove_stale_parts(out)
    totals: dict[str, Any] = {}
    kept = 0
    with progress_bar(PROG, args.frames, args.no_progress) as bar:
        for frame in scan_frames(lidar, sensor, trajectory, args.frames, args.frame):
            stem = out / f"frame_{frame.index:04d}"
            kept += int(hit_mask(frame.rows).sum())
            for fmt in formats:
                path = stem.with_name(f"{stem.name}.{fmt}")
                write_points(path, frame.rows, fmt, pcd_binary=not args.pcd_ascii)
            if args.pictures:
                _pictures(stem, frame.rows, sensor, frame.sensor_pose, names, args.frame)
            # Read the counters every frame: they are 32-bit and would wrap over a long run.
            add_stats(totals, lidar.get_and_reset_stats())
            bar.update(1)
    print(_header(scene, sensor, args, formats, out))
    print(summary(totals, names, rays=args.frames * sensor.rays_per_frame, kept=kept))
    return 0


def _formats(values: list[str] | None) -> list[str]:
    wanted = [
        f.strip().lower() for value in (values or ["ply"]) for f in value.split(",") if f.strip()
    ]
    unknown = [f for f in wanted if f not in FORMATS and f != "none"]
    if unknown:
        raise ToolsError(f"unknown format {unknown[0]!r} (known: {', '.join(FORMATS)}, none)")
    return list(dict.fromkeys(f for f in wanted if f != "none"))


def _pictures(
    stem: Path, rows: np.ndarray, sensor: Sensor, pose: Pose, names: dict[int, str], frame: str
) -> None:
    position = pose.position if frame == "world" else np.zeros(3)
    bird_eye_view(stem.with_name(f"{stem.name}_bev.png"), rows, names, position)
    range_image(stem.with_name(f"{stem.name}_range.png"), rows, sensor, names, position)


def _header(
    scene: Scene, sensor: Sensor, args: argparse.Namespace, formats: list[str], out: Path
) -> str:
    source = f"city (seed {args.seed})" if args.city else str(args.scene)
    if formats or args.pictures:
        written = f"{', '.join(formats)}{' + pictures' if args.pictures else ''} in {out}"
    else:
        written = "nothing"
    return (
        f"scene: {source}, {scene.triangle_count} triangles, {len(scene.semantics)} objects\n"
        f"sensor: {args.sensor}, {sensor.rays_per_frame} rays per frame; frames: {args.frames}; "
        f"written: {written}"
    )
