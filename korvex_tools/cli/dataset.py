"""korvex-scan dataset: scan many frames in parallel into a labelled dataset with a manifest.

Exit status: 0 when every frame is complete, 1 for bad input or frames that
failed (rerun the same command to retry them), 2 for a bad command line and
130 when interrupted (rerun to resume).
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from .._errors import ToolsError
from ..dataset.frames_files import frames_of, load_frames
from ..dataset.job import (
    DatasetJob,
    DatasetReport,
    check_dataset_sensor,
    dataset_formats,
    run_dataset,
    scene_label_names,
)
from ..dataset.workers import FrameResult, FrameTask
from ..output.label_tables import kitti_label_table
from ..output.writers import FORMATS, RUN_FORMATS
from ..scene.city import city_label_names
from ..scene.rule_files import load_rules
from ..scene.scene import Scene
from ..sensing.reflectivity_names import check_reflectivity_names
from ..sensing.sensors import Sensor
from ..sensing.start_check import ground_level_problem
from .common import (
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
from .progress import Progress

PROG = "korvex-scan dataset"


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Scan many frames of a scene in parallel, on this machine or a Ray cluster, "
        "into one point cloud per frame and a manifest. Rerunning the same command into the same "
        "folder resumes the job.",
    )
    add_version_argument(parser)
    add_scene_arguments(parser)
    sensing = parser.add_argument_group("sensor and frames")
    add_sensor_argument(sensing)
    sensing.add_argument(
        "--frames-file",
        metavar="FILE",
        help="trajectories and poses (JSON/YAML list) instead of one --trajectory; --start is "
        "where lines without a start begin",
    )
    sensing.add_argument(
        "--frames", type=int, help="number of frames along --trajectory (default 1)"
    )
    add_motion_arguments(sensing)
    output = parser.add_argument_group("output")
    output.add_argument(
        "--out",
        required=True,
        metavar="DIR",
        help="output folder; an earlier run of the same job there is resumed",
    )
    output.add_argument(
        "--format",
        action="append",
        metavar="FMT",
        help="point cloud format(s), comma separated or repeated: "
        f"{', '.join(FORMATS)} (a file per frame), {', '.join(RUN_FORMATS)} "
        "(every frame of the folder in one: DIR/sequences/00, DIR/rosbag2); default ply",
    )
    add_kitti_labels_argument(output)
    add_recording_arguments(output)
    add_picture_arguments(output)
    add_output_switches(output)
    add_bag_arguments(parser.add_argument_group("ROS 2 bag (--format rosbag)"))
    running = parser.add_argument_group("running")
    running.add_argument(
        "--backend",
        choices=("local", "ray"),
        default="local",
        help="a process pool here, or Ray (default local)",
    )
    running.add_argument(
        "--address",
        metavar="ADDR",
        help="address of a running Ray cluster (host:port or auto); without it a local Ray "
        "instance is started",
    )
    running.add_argument(
        "--workers",
        type=int,
        help="worker processes or actors (default: as many as the CPUs allow)",
    )
    running.add_argument(
        "--cpus-per-worker",
        type=int,
        default=1,
        metavar="N",
        help="CPUs of each worker; its Lidar gets one thread per CPU (default 1)",
    )
    running.add_argument(
        "--retries",
        type=int,
        default=3,
        metavar="N",
        help="times a failed or lost frame is tried again (default 3)",
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the dataset job of ``argv``; returns the exit status."""
    args = build_parser().parse_args(argv)
    return run_reporting_errors(
        _run, args, PROG, "interrupted; run the same command again to resume"
    )


def _run(args: argparse.Namespace) -> int:
    formats = dataset_formats(args.format or "ply")  # refused before the scene is built
    check_recording_arguments(args)
    if args.frames_file and args.frames is not None:
        raise ToolsError("give either --frames-file or --frames")
    count = 1 if args.frames is None else args.frames
    if count < 0:
        raise ToolsError("--frames must not be negative")
    bag = bag_settings_of(args)
    every = pictures_every(args)
    sensor = sensor_of(args)
    check_dataset_sensor(sensor)  # before the scene is built
    rules = load_rules(args.rules) if args.rules else None
    if args.city:
        # The city's label names are known before it is built.
        check_reflectivity_names(sensor, city_label_names(rules), args.sensor)
    scene = scene_of(args, PROG)
    if rules is not None:
        scene.rules = rules
    names = scene_label_names(scene)
    check_reflectivity_names(sensor, names, args.sensor)
    kitti_labels = (
        kitti_label_table(args.kitti_labels, names) if "semantic-kitti" in formats else None
    )
    if args.frames_file:
        frames = load_frames(args.frames_file, sensor, start_of(args, scene))
    else:
        frames = frames_of([(trajectory_of(args, scene), count)], sensor)
    _warn_of_ground_starts(scene, sensor, frames)
    if args.city:
        source = f"city ({args.triangles} triangles, seed {args.seed})"
    else:
        source = str(args.scene)
    job = DatasetJob(
        scene,
        sensor,
        frames,
        args.out,
        formats,
        args.frame,
        not args.pcd_ascii,
        source,
        rerun=args.rerun,
        kitti_labels=kitti_labels,
        bag=bag,
        rerun_every=args.rerun_every,
        rerun_points=args.rerun_points,
        pictures_every=every,
    )
    print(_header(job, args), flush=True)
    bar = _Progress(args.no_progress, args.progress_interval)
    try:
        report = run_dataset(
            job,
            args.backend,
            args.workers,
            args.cpus_per_worker,
            args.address,
            args.retries,
            bar.update,
            bar.set_workers,
        )
    finally:
        bar.close()
    warn_of_empty_frames(PROG, bar.empty, report.scanned, scene)
    print(_outcome(job, args, report))
    if report.scanned:
        print(run_summary(report.stats, report.names, job.sensor, report.scanned, report.kept))
    if report.failed:
        first = min(report.failed)
        return fail(
            PROG,
            f"{len(report.failed)} of {report.total} frames failed (frame {first}: "
            f"{report.failed[first]}); run the same command again to retry them",
        )
    return 0


def _warn_of_ground_starts(scene: Scene, sensor: Sensor, frames: list[FrameTask]) -> None:
    """One warning line for the sequences whose first frame puts the sensor at ground level: a
    ray straight down from each, on a Lidar of the scene that is gone before the workers start."""
    firsts: dict[int, FrameTask] = {}
    for task in frames:
        firsts.setdefault(task.sequence, task)
    lidar, names = lidar_of(scene), scene.object_names()
    found = {}
    for sequence, task in firsts.items():
        position = sensor.world_pose(task.platform).position
        problem = ground_level_problem(lidar, position, names)
        if problem is not None:
            found[sequence] = problem
    del lidar
    if found:
        first = min(found)
        warn(
            PROG,
            f"the sensor starts at ground level in {len(found)} of {len(firsts)} sequence(s) "
            f"(sequence {first}: {found[first]}); "
            + platform_hint("--start and the poses of a frames file give"),
        )


class _Progress:
    """A bar over the job's frames, made on the job's first report so that it starts at the
    frames already complete; it notes the frames scanned without a point within range.

    Its rate and ETA count from the first frame that comes back: before it, the time goes into
    starting the workers (a Ray instance, actors, each building its Lidar), which says nothing
    of how long the frames take.
    """

    def __init__(self, off: bool, interval: float) -> None:
        self.off = off
        self.interval = interval
        self.bar: Progress | None = None
        self.workers: int | None = None
        self.empty: list[int] = []

    def update(self, done: int, total: int, result: FrameResult | None) -> None:
        if result is not None and not result.row["hits"]:
            self.empty.append(int(result.row["frame"]))
        if self.bar is None:
            self.bar = progress_bar(
                PROG, total, self.off, initial=done, interval=self.interval, timed_from_first=True
            )
            if self.workers is not None:
                self.bar.set_workers(self.workers)
        elif result is not None:
            self.bar.update(done - self.bar.n)

    def set_workers(self, count: int) -> None:
        self.workers = count
        if self.bar is not None:
            self.bar.set_workers(count)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _header(job: DatasetJob, args: argparse.Namespace) -> str:
    """What the job scans, printed before it starts."""
    return (
        f"scene: {job.source}, {job.scene.triangle_count} triangles, "
        f"{len(job.scene.semantics)} objects\n"
        f"sensor: {args.sensor}, {job.sensor.rays_per_frame} rays per frame"
    )


def _outcome(job: DatasetJob, args: argparse.Namespace, report: DatasetReport) -> str:
    """How the run went and where its files are, printed when it ends."""
    sequences = len({task.sequence for task in job.frames})
    if args.backend == "ray":
        where = f"ray{' at ' + args.address if args.address else ''}"
    else:
        where = "local processes"
    written = ", ".join(job.formats)
    if job.pictures_every:
        every = job.pictures_every
        written += " + pictures" + (f" every {every} frames" if every > 1 else "")
    return (
        f"frames: {report.total} in {sequences} sequence(s); {report.skipped} already complete, "
        f"{report.scanned} scanned on {where}, {len(report.failed)} failed"
        f"{_others(report)}\n"
        f"written: {written} in {job.out}; manifest: {report.manifest}"
        f"{'; Rerun recording: ' + str(job.rerun) if job.rerun is not None else ''}"
    )


def _others(report: DatasetReport) -> str:
    if not report.others:
        return ""
    return (
        f"; {report.others} complete frame(s) of earlier runs that this job does not have "
        "stay listed"
    )
