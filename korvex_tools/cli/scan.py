"""korvex-scan: scan a scene file or the embedded city along a simple trajectory.

Exit status: 0 on success, 1 for bad input (a missing or unreadable file, a
malformed rule file, an unknown preset) and 2 for a bad command line; the
reason is one line on stderr. Output files are complete or absent.

``korvex-scan dataset ...`` runs a dataset job instead (see ``cli.dataset``), and
``korvex-scan demo ...`` the demo run (``cli.demo``).
"""

from __future__ import annotations

import argparse
import difflib
import sys
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .._errors import ToolsError
from .._interrupts import checkpoint
from ..dataset.frames_files import load_frames
from ..dataset.workers import FrameTask
from ..geometry.poses import Pose
from ..output.frame_output import FrameOutput, OutputSettings
from ..output.frame_pictures import pictures_due, write_frame_pictures
from ..output.label_tables import kitti_label_table, load_label_table
from ..output.labels import label_names
from ..output.las import asprs_classes
from ..output.summary import add_stats
from ..output.writers import FORMATS, RUN_FORMATS
from ..scene.city import city_label_names
from ..scene.explain import explain_labels, explanation_table
from ..scene.rule_files import apply_rules, load_rules
from ..scene.scene import Scene
from ..sensing.frame_cast import Coordinates
from ..sensing.reflectivity_names import check_reflectivity_names
from ..sensing.results import hit_mask
from ..sensing.scanning import ScanFrame, scan_context, scan_frame, scan_frames
from ..sensing.sensors import Sensor
from ..sensing.start_check import ground_level_problem, start_problem
from .common import (
    PROG,
    Parser,
    add_bag_arguments,
    add_kitti_labels_argument,
    add_motion_arguments,
    add_output_switches,
    add_picture_arguments,
    add_recording_arguments,
    add_scene_arguments,
    add_sensor_argument,
    add_version_argument,
    bag_settings_of,
    check_recording_arguments,
    fail,
    lidar_of,
    pictures_every,
    platform_hint,
    progress_bar,
    run_reporting_errors,
    run_summary,
    scene_of,
    sensor_of,
    start_of,
    trajectory_of,
    warn,
    warn_of_empty_frames,
)

if TYPE_CHECKING:
    import korvex


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        usage=f"%(prog)s [{'|'.join(SUBCOMMANDS)}] [options] [scene]",
        description="Scan a scene with a simulated LiDAR and write labelled point clouds.",
        epilog=f"commands: {PROG} dataset --help: many frames in parallel (locally or on Ray) "
        f"with a manifest; {PROG} demo --help: the demo run over the embedded city.",
    )
    add_version_argument(parser)
    add_scene_arguments(parser)
    parser.add_argument(
        "--explain",
        action="store_true",
        help="list the label each object gets and the rule or class that gives it, then stop",
    )
    sensing = parser.add_argument_group("sensor and motion")
    add_sensor_argument(sensing)
    sensing.add_argument("--frames", type=int, help="number of frames (default 1)")
    sensing.add_argument(
        "--frames-file",
        metavar="FILE",
        help="trajectories and poses (JSON/YAML list, as korvex-scan dataset takes) instead of "
        "one --trajectory; --start is where lines without a start begin",
    )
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
    add_kitti_labels_argument(output)
    add_recording_arguments(output)
    add_picture_arguments(output)
    add_output_switches(output)
    add_bag_arguments(parser.add_argument_group("ROS 2 bag (--format rosbag)"))
    return parser


# The words that start another command; a scene file always has a suffix, so none names one.
SUBCOMMANDS = ("dataset", "demo")


def main(argv: Sequence[str] | None = None) -> int:
    """Run korvex-scan with ``argv`` (default: the process's arguments); returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["dataset"]:
        from .dataset import main as dataset_main

        return dataset_main(arguments[1:])
    if arguments[:1] == ["demo"]:
        from .demo import demo_arguments

        arguments = demo_arguments(arguments[1:])
    elif arguments:
        misspelt = _misspelt_command(arguments[0])
        if misspelt is not None:
            return fail(PROG, misspelt, 2)
    args = build_parser().parse_args(arguments)
    return run_reporting_errors(_run, args, PROG)


def _misspelt_command(word: str) -> str | None:
    """What is wrong with a first word that is no option, no file and close to a command."""
    if word.startswith("-") or Path(word).suffix or Path(word).exists():
        return None
    close = difflib.get_close_matches(word, SUBCOMMANDS, n=1)
    if not close:
        return None
    return f"unknown command {word!r}; did you mean {close[0]!r}?"


def _run(args: argparse.Namespace) -> int:
    formats = _formats(args.format)
    check_recording_arguments(args)
    if args.frames_file and args.frames is not None:
        raise ToolsError("give either --frames-file or --frames")
    if args.frames is not None and args.frames < 0:
        raise ToolsError("--frames must not be negative")
    every = pictures_every(args)
    bag = bag_settings_of(args)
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
    # Refused before the run starts: a label that the table cannot give a SemanticKITTI id.
    kitti_labels = (
        kitti_label_table(args.kitti_labels, names) if "semantic-kitti" in formats else None
    )
    frames: Iterable[ScanFrame]
    if args.frames_file:
        tasks = load_frames(args.frames_file, sensor, start_of(args, scene))
        count = len(tasks)
        frames = _TaskFrames(lidar, sensor, tasks, args.frame, scene)
        first = tasks[0].platform if tasks else None
    else:
        trajectory = trajectory_of(args, scene)
        count = 1 if args.frames is None else args.frames
        frames = scan_frames(lidar, sensor, trajectory, count, args.frame, scene)
        first = trajectory.pose_at(0.0)
    if first is not None:
        _check_start(lidar, scene, sensor, first, args.strict)
    out = Path(args.out)
    print(_header(scene, sensor, args, formats, out, count), flush=True)
    classification = (
        load_label_table(args.las_classes, names, 255) if args.las_classes else asprs_classes(names)
    )
    settings = OutputSettings(
        str(out),
        tuple(formats),
        args.frame,
        not args.pcd_ascii,
        classification,
        kitti_labels,
        args.rerun,
        bag=bag,
        rerun_every=args.rerun_every,
        rerun_points=args.rerun_points,
    )
    output = FrameOutput(settings, names, labels_file=True, pictures=bool(every))
    totals: dict[str, Any] = {}
    empty: list[int] = []  # frames without a point within range
    with output:
        progress = progress_bar(PROG, count, args.no_progress, interval=args.progress_interval)
        for frame in progress.wrap(frames):
            checkpoint()  # an interrupt that the scene's loading swallowed
            output.write(frame)
            if not hit_mask(frame.rows).any():
                empty.append(frame.index)
            if pictures_due(frame.index, every):
                write_frame_pictures(out, frame, sensor, names, args.frame)
            # Read the counters every frame: they are 32-bit and would wrap over a long run.
            add_stats(totals, lidar.get_and_reset_stats())
    warn_of_empty_frames(PROG, empty, count, scene)
    # output.kept: label -> points within range, which are what the files hold
    print(run_summary(totals, names, sensor, count, output.kept, written=bool(formats)))
    return 0


class _TaskFrames:
    """The frames of a frames file, scanned one by one as a dataset job's workers scan them
    (frame k of a sequence at ``k * frame_time``, its index drawing its own noise)."""

    def __init__(
        self,
        lidar: korvex.Lidar,
        sensor: Sensor,
        tasks: list[FrameTask],
        frame: Coordinates,
        scene: Scene,
    ) -> None:
        self.lidar, self.sensor, self.tasks, self.frame = lidar, sensor, tasks, frame
        self.context = scan_context(lidar, sensor, scene)

    def __iter__(self) -> Iterator[ScanFrame]:
        for task in self.tasks:
            yield scan_frame(
                self.lidar,
                self.sensor,
                task.platform,
                self.frame,
                time=task.time,
                index=task.index,
                context=self.context,
            )


def _check_start(
    lidar: korvex.Lidar, scene: Scene, sensor: Sensor, platform: Pose, strict: bool
) -> None:
    """Warn (fail with ``strict``) when the first frame's sensor position is inside geometry;
    warn when it is at ground level."""
    position = sensor.world_pose(platform).position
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


def _header(
    scene: Scene,
    sensor: Sensor,
    args: argparse.Namespace,
    formats: list[str],
    out: Path,
    count: int,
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
        f"sensor: {args.sensor}, {sensor.rays_per_frame} rays per frame; frames: {count}; "
        f"written: {written}"
    )
