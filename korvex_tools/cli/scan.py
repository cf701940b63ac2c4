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
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import ToolsError
from .._interrupts import checkpoint
from ..geometry.poses import Pose
from ..geometry.trajectories import Trajectory
from ..output.frame_output import FrameOutput, OutputSettings, frame_stem
from ..output.label_tables import load_label_table
from ..output.labels import label_names
from ..output.las import asprs_classes
from ..output.pictures import bird_eye_view, range_image
from ..output.summary import add_stats, summary
from ..output.writers import FORMATS, RUN_FORMATS
from ..scene.city import city_label_names
from ..scene.explain import explain_labels, explanation_table
from ..scene.rule_files import apply_rules, load_rules
from ..scene.scene import Scene
from ..sensing.reflectivity_names import check_reflectivity_names
from ..sensing.results import hit_mask
from ..sensing.scanning import scan_frames
from ..sensing.sensors import Sensor
from ..sensing.start_check import ground_level_problem, start_problem
from .common import (
    PROG,
    Parser,
    add_motion_arguments,
    add_output_switches,
    add_scene_arguments,
    add_sensor_argument,
    lidar_of,
    platform_hint,
    progress_bar,
    run_reporting_errors,
    scene_of,
    sensor_of,
    trajectory_of,
    warn,
    warn_of_empty_frames,
)

if TYPE_CHECKING:
    import korvex


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Scan a scene with a simulated LiDAR and write labelled point clouds.",
        epilog=f"{PROG} dataset --help: many frames in parallel (locally or on Ray) with a "
        "manifest.",
    )
    add_scene_arguments(parser)
    parser.add_argument(
        "--explain",
        action="store_true",
        help="list the label each object gets and the rule or class that gives it, then stop",
    )
    sensing = parser.add_argument_group("sensor and motion")
    add_sensor_argument(sensing)
    sensing.add_argument("--frames", type=int, default=1, help="number of frames (default 1)")
    add_motion_arguments(sensing)
    sensing.add_argument(
        "--strict",
        action="store_true",
        help="fail, instead of warning, when the sensor starts inside geometry",
    )
    output = parser.add_argument_group("output")
    output.add_argument(
        "--out", default="scan_out", metavar="DIR", help="output folder (default scan_out)"
    )
    output.add_argument(
        "--format",
        action="append",
        metavar="FMT",
        help="point cloud format(s), comma separated or repeated: "
        f"{', '.join(FORMATS)} (a file per frame), {', '.join(RUN_FORMATS)} "
        "(the whole run: DIR/sequences/00, DIR/rosbag2), none (default ply)",
    )
    output.add_argument(
        "--las-classes",
        metavar="FILE",
        help="label -> ASPRS class table (JSON/YAML) for LAS/LAZ (default: by label name)",
    )
    output.add_argument(
        "--kitti-labels",
        metavar="FILE",
        help="label -> SemanticKITTI label table (JSON/YAML) for semantic-kitti",
    )
    output.add_argument(
        "--rerun",
        metavar="FILE.rrd",
        help="also write a recording for the Rerun viewer (needs the extra 'viewer')",
    )
    output.add_argument(
        "--pictures",
        action="store_true",
        help="also write a bird's-eye view and a range image per frame",
    )
    output.add_argument(
        "--pictures-every",
        type=int,
        metavar="N",
        help="pictures of every N-th frame only (frames 0, N, 2N, ...); implies --pictures",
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
    every = _pictures_every(args)
    sensor = sensor_of(args)
    rules = load_rules(args.rules) if args.rules else None
    if args.city:
        # The city's label names are known before it is built.
        check_reflectivity_names(sensor.realism, city_label_names(rules), args.sensor)
    scene = scene_of(args)
    lidar = lidar_of(scene)
    if rules is not None:
        apply_rules(lidar, rules, args.rules)
        scene.rules = rules  # the frames name labels as the Lidar's rules do
    names = label_names(lidar, scene.class_names, rules if rules is not None else scene.rules)
    check_reflectivity_names(sensor.realism, names, args.sensor)
    if args.explain:
        print(explanation_table(explain_labels(scene, rules), names))
        return 0
    trajectory = trajectory_of(args, scene)
    _check_start(lidar, scene, sensor, trajectory, args.strict)
    out = Path(args.out)
    print(_header(scene, sensor, args, formats, out), flush=True)
    classification = (
        load_label_table(args.las_classes, names, 255) if args.las_classes else asprs_classes(names)
    )
    kitti_labels = (
        load_label_table(args.kitti_labels, names, 0xFFFF)
        if args.kitti_labels and "semantic-kitti" in formats
        else None
    )
    settings = OutputSettings(
        str(out),
        tuple(formats),
        args.frame,
        not args.pcd_ascii,
        classification,
        kitti_labels,
        args.rerun,
    )
    output = FrameOutput(settings, names, labels_file=True, pictures=bool(every))
    totals: dict[str, Any] = {}
    empty: list[int] = []  # frames without a point within range
    with output:
        progress = progress_bar(
            PROG, args.frames, args.no_progress, interval=args.progress_interval
        )
        for frame in progress.wrap(
            scan_frames(lidar, sensor, trajectory, args.frames, args.frame, scene)
        ):
            checkpoint()  # an interrupt that the scene's loading swallowed
            output.write(frame)
            if not hit_mask(frame.rows).any():
                empty.append(frame.index)
            if every and frame.index % every == 0:
                _pictures(
                    out / frame_stem(frame.index),
                    frame.rows,
                    sensor,
                    frame.sensor_pose,
                    names,
                    args.frame,
                )
            # Read the counters every frame: they are 32-bit and would wrap over a long run.
            add_stats(totals, lidar.get_and_reset_stats())
    warn_of_empty_frames(PROG, empty, args.frames, scene)
    kept = output.kept  # label -> points within range, which are what the files hold
    realism = sensor.realism
    # The Lidar counts the hits of every ray cast: a beam casts several for each of its rays.
    samples = realism.beam.samples if realism.beam is not None else 1
    rays = args.frames * sensor.rays_per_frame * samples
    hits_are_points = realism.beam is None and (
        realism.noise is None or not realism.noise.loses_returns
    )
    print(
        summary(
            totals,
            names,
            rays=rays,
            kept_labels=kept,
            written=bool(formats),
            hits_are_points=hits_are_points,
        )
    )
    return 0


def _pictures_every(args: argparse.Namespace) -> int:
    """Every how many frames pictures are drawn; 0 for none."""
    if args.pictures_every is not None:
        if args.pictures_every < 1:
            raise ToolsError("--pictures-every must be at least 1")
        return int(args.pictures_every)
    return 1 if args.pictures else 0


def _check_start(
    lidar: korvex.Lidar, scene: Scene, sensor: Sensor, trajectory: Trajectory, strict: bool
) -> None:
    """Warn (fail with ``strict``) when the first frame's sensor position is inside geometry;
    warn when it is at ground level."""
    position = sensor.world_pose(trajectory.pose_at(0.0)).position
    problem = start_problem(lidar, position, scene.object_names())
    on_ground = ground_level_problem(lidar, position, scene.object_names()) if not problem else None
    lidar.get_and_reset_stats()  # the check's rays are no part of the run
    if on_ground is not None:
        warn(PROG, f"the sensor starts at ground level: {on_ground}; {platform_hint('--start is')}")
    if problem is None:
        return
    message = (
        f"the sensor starts inside geometry: {problem}; give --start, "
        "or --up-axis if the scene lies on its side"
    )
    if strict:
        raise ToolsError(message)
    warn(PROG, message)


def _formats(values: list[str] | None) -> list[str]:
    wanted = [
        f.strip().lower() for value in (values or ["ply"]) for f in value.split(",") if f.strip()
    ]
    known = (*FORMATS, *RUN_FORMATS)
    unknown = [f for f in wanted if f not in known and f != "none"]
    if unknown:
        raise ToolsError(f"unknown format {unknown[0]!r} (known: {', '.join(known)}, none)")
    return list(dict.fromkeys(f for f in wanted if f != "none"))


def _pictures(
    stem: Path, rows: np.ndarray, sensor: Sensor, pose: Pose, names: dict[int, str], frame: str
) -> None:
    position = pose.position if frame == "world" else np.zeros(3)
    # The sensor's x axis seen from above; in the sensor frame it is the picture's x axis.
    heading = np.degrees(np.arctan2(pose.rotation[1, 0], pose.rotation[0, 0]))
    bird_eye_view(
        stem.with_name(f"{stem.name}_bev.png"),
        rows,
        names,
        position,
        heading_deg=float(heading) if frame == "world" else 0.0,
    )
    # With every return of a beam kept, the first block of rows holds each beam's first return.
    first = rows[: sensor.rays_per_frame]
    range_image(stem.with_name(f"{stem.name}_range.png"), first, sensor, names, position)


def _header(
    scene: Scene, sensor: Sensor, args: argparse.Namespace, formats: list[str], out: Path
) -> str:
    source = f"city (seed {args.seed})" if args.city else str(args.scene)
    written = ", ".join(formats)
    if args.pictures or args.pictures_every:
        every = args.pictures_every or 1
        pictures = "pictures" + (f" every {every} frames" if every > 1 else "")
        written = f"{written} + {pictures}" if written else pictures
    written = f"{written} in {out}" if written else "nothing"
    if args.rerun:
        written += f"; Rerun recording: {args.rerun}"
    return (
        f"scene: {source}, {scene.triangle_count} triangles, {len(scene.semantics)} objects\n"
        f"sensor: {args.sensor}, {sensor.rays_per_frame} rays per frame; frames: {args.frames}; "
        f"written: {written}"
    )
