"""What the korvex-scan commands share: the parser, its argument groups, the scene, trajectory
and Lidar they make of the arguments, the progress bar, and how an error becomes one line on
stderr with an exit status."""

from __future__ import annotations

import argparse
import decimal
import os
import signal
import sys
import time
import warnings
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np

from .._errors import ToolsError, file_error, one_line
from .._interrupts import Terminated, raising_signals
from ..geometry.poses import Pose
from ..geometry.trajectories import Circle, Static, StraightLine, Trajectory
from ..output.rerun_recording import check_recording
from ..output.rosbag import STORAGES, VERSIONS, BagSettings
from ..output.summary import summary
from ..scene.city import generate_city
from ..scene.classes import ClassTable
from ..scene.loading import load_scene
from ..scene.orientation import SceneOrientationWarning
from ..scene.scene import Scene
from ..scene.up_axis import UP_AXES
from ..sensing.presets import PRESETS
from ..sensing.sensor_files import sensor_by_name_or_file
from ..sensing.sensors import Sensor
from .progress import INTERVAL, Progress

if TYPE_CHECKING:
    import korvex

PROG = "korvex-scan"
SENSOR_HEIGHT = 1.8


class Parser(argparse.ArgumentParser):
    """argparse with its complaint on one line and exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


# ---------------------------------------------------------------- argument groups


def add_version_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--version", action=_Version, help="print the version and stop")


class _Version(argparse.Action):
    """``--version``: ``korvex-scan <version>``; the version is looked up only when asked for,
    since reading the installed package's metadata costs more than the rest of the start-up."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: Any) -> None:
        super().__init__(
            option_strings, argparse.SUPPRESS, nargs=0, default=argparse.SUPPRESS, **kwargs
        )

    def __call__(self, parser: argparse.ArgumentParser, *_: Any) -> None:
        import korvex_tools

        print(f"{PROG} {korvex_tools.__version__}")
        parser.exit()


def add_scene_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("scene")
    group.add_argument("scene", nargs="?", help="scene file: .obj, .ply, .stl, .gltf, .glb")
    group.add_argument(
        "--city", action="store_true", help="scan the embedded procedural city instead"
    )
    group.add_argument(
        "--triangles",
        type=int,
        default=50_000,
        help="triangle budget of the city (default 50000)",
    )
    group.add_argument(
        "--seed", type=seed_number, default=0, help="seed of the city, 0 or more (default 0)"
    )
    group.add_argument(
        "--classes",
        metavar="FILE",
        help="class table (JSON/YAML) naming classes of a scene file's nodes",
    )
    group.add_argument(
        "--rules",
        metavar="FILE",
        help="class rules (JSON/YAML list); replaces the city's own rules",
    )
    group.add_argument(
        "--up-axis",
        metavar="AXIS",
        help=f"which way is up in the scene file: {', '.join(UP_AXES)} "
        "(default +y for glTF, +z for the other formats)",
    )


def whole_number(text: str) -> int:
    """A command-line word as a whole number; anything else is refused as argparse refuses."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def seed_number(text: str) -> int:
    """A seed as the random generator takes one: a whole number, not negative."""
    value = whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"a seed is a whole number of 0 or more, not {value}")
    return value


def add_sensor_argument(group: argparse._ArgumentGroup) -> None:
    group.add_argument(
        "--sensor",
        default="spin-32",
        help=f"preset ({', '.join(PRESETS)}) or sensor file (default spin-32)",
    )


def add_motion_arguments(group: argparse._ArgumentGroup) -> None:
    """The platform's path and the coordinates the points are given in."""
    group.add_argument(
        "--trajectory",
        choices=("line", "circle", "static"),
        default="line",
        help="platform path (default line)",
    )
    group.add_argument(
        "--start",
        type=float,
        nargs=3,
        metavar=("X", "Y", "Z"),
        help="the platform's start position, to which the sensor's mounting is added "
        "(default: the scene's own, or above its centre)",
    )
    group.add_argument(
        "--heading", type=float, default=0.0, help="heading in degrees from +x (default 0)"
    )
    group.add_argument("--speed", type=float, default=10.0, help="speed in m/s (default 10)")
    group.add_argument(
        "--radius", type=float, default=20.0, help="radius of the circle in m (default 20)"
    )
    group.add_argument(
        "--frame",
        choices=("world", "sensor"),
        default="world",
        help="coordinates of the points (default world)",
    )


def add_kitti_labels_argument(group: argparse._ArgumentGroup) -> None:
    """The labels of a SemanticKITTI sequence."""
    group.add_argument(
        "--kitti-labels",
        default="semantic-kitti",
        metavar="TABLE",
        help="SemanticKITTI labels: semantic-kitti (SemanticKITTI's classes by label name, the "
        "default), korvex (korvex's own numbers) or a label -> SemanticKITTI id table "
        "(JSON/YAML)",
    )


def add_recording_arguments(group: argparse._ArgumentGroup) -> None:
    """The Rerun recording of a run and how much of the run it holds."""
    group.add_argument(
        "--rerun",
        metavar="FILE.rrd",
        help="also write a recording for the Rerun viewer (needs the extra 'viewer')",
    )
    group.add_argument(
        "--rerun-every",
        type=at_least_one,
        default=1,
        metavar="N",
        help="record every N-th frame only (frames 0, N, 2N, ...; default 1)",
    )
    group.add_argument(
        "--rerun-points",
        type=at_least_one,
        metavar="N",
        help="record at most N points a frame, at even steps through its points (default all)",
    )


def at_least_one(text: str) -> int:
    """A count of frames or points: a whole number, 1 or more."""
    value = whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def check_recording_arguments(args: argparse.Namespace) -> None:
    """Refuse a --rerun recording that cannot be written (no .rrd name, no rerun-sdk) before
    anything is loaded or made."""
    if args.rerun is not None:
        check_recording(args.rerun, args.rerun_every, args.rerun_points)
    elif args.rerun_every != 1 or args.rerun_points is not None:
        raise ToolsError(
            "--rerun-every and --rerun-points choose what --rerun records; give --rerun"
        )


def add_picture_arguments(group: argparse._ArgumentGroup) -> None:
    group.add_argument(
        "--pictures",
        action="store_true",
        help="also write a bird's-eye view and a range image per frame",
    )
    group.add_argument(
        "--pictures-every",
        type=int,
        metavar="N",
        help="pictures of every N-th frame only (frames 0, N, 2N, ...); implies --pictures",
    )


def pictures_every(args: argparse.Namespace) -> int:
    """Every how many frames pictures are drawn; 0 for none."""
    if args.pictures_every is not None:
        if args.pictures_every < 1:
            raise ToolsError("--pictures-every must be at least 1")
        return int(args.pictures_every)
    return 1 if args.pictures else 0


def add_output_switches(group: argparse._ArgumentGroup) -> None:
    group.add_argument(
        "--pcd-ascii", action="store_true", help="write PCD data as text instead of binary"
    )
    group.add_argument(
        "--no-progress", action="store_true", help="no progress bar or progress lines"
    )
    group.add_argument(
        "--progress-interval",
        type=float,
        default=INTERVAL,
        metavar="S",
        help=f"seconds between progress lines when stderr is no terminal (default {INTERVAL:g})",
    )


def add_bag_arguments(group: argparse._ArgumentGroup) -> None:
    """How the ROS 2 bag (``--format rosbag``) is written."""
    group.add_argument(
        "--start-time",
        type=start_time,
        default=decimal.Decimal(0),
        metavar="S|now",
        help="the bag's stamp of frame 0: seconds since the epoch, or now (default 0)",
    )
    group.add_argument(
        "--bag-intensity-scale",
        type=float,
        default=1.0,
        metavar="K",
        help="the bag's intensity times K: 255 for the 0-255 of common drivers (default 1)",
    )
    group.add_argument(
        "--bag-storage",
        choices=STORAGES,
        default="sqlite3",
        help="the bag's storage (default sqlite3)",
    )
    group.add_argument(
        "--bag-version",
        type=int,
        choices=VERSIONS,
        default=8,
        help="the bag's metadata version: 5 for ROS 2 Humble (default 8)",
    )


def start_time(text: str) -> decimal.Decimal:
    """Seconds since the epoch, exact to the nanosecond, or ``now``: this moment."""
    if text == "now":
        return decimal.Decimal(time.time_ns()) / 10**9
    try:
        value = decimal.Decimal(text)
    except decimal.InvalidOperation:
        raise argparse.ArgumentTypeError(f"seconds since the epoch or now, not {text!r}") from None
    if not value.is_finite():
        raise argparse.ArgumentTypeError(f"seconds since the epoch or now, not {text!r}")
    return value


def bag_settings_of(args: argparse.Namespace) -> BagSettings:
    return BagSettings(
        args.start_time, args.bag_intensity_scale, args.bag_storage, args.bag_version
    )


# ---------------------------------------------------------------- what the arguments make


def scene_of(args: argparse.Namespace, prog: str = PROG) -> Scene:
    """The scene file or the city that the arguments name (without the rules file); a scene file
    that looks to lie on its side is a warning line of ``prog``."""
    if args.city == (args.scene is not None):
        raise ToolsError("give either a scene file or --city")
    if args.city:
        if args.classes:
            raise ToolsError(
                "--classes names the nodes of a scene file; the city has its own classes"
            )
        if args.up_axis:
            raise ToolsError("--up-axis turns a scene file; the city is +z up")
        return generate_city(args.triangles, args.seed)
    classes = ClassTable.from_file(args.classes) if args.classes else None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", SceneOrientationWarning)
        scene = load_scene(args.scene, classes, up_axis=args.up_axis)
    for warning in caught:
        if isinstance(warning.message, SceneOrientationWarning):
            view = warning.message.view
            warn(
                prog,
                f"{args.scene}: {view.reason}; give --up-axis {view.up_axis} if the file "
                f"is {view.up_axis} up",
            )
        else:
            warnings.warn_explicit(
                warning.message, warning.category, warning.filename, warning.lineno
            )
    return scene


# Memory a frame takes per ray while it is cast and written, in round figures: directions and
# origins (float32 and float64 on the way), the rows, the hit points.
FRAME_BYTES_PER_RAY = 100


def sensor_of(args: argparse.Namespace) -> Sensor:
    """The preset or sensor file of ``--sensor``, refused when one frame cannot fit in memory."""
    sensor = sensor_by_name_or_file(args.sensor)
    needed = sensor.rays_per_frame * FRAME_BYTES_PER_RAY
    memory = _physical_memory()
    if memory and needed > memory:
        raise ToolsError(
            f"{args.sensor}: the sensor casts {sensor.rays_per_frame:,} rays per frame; a frame "
            f"needs about {needed / 2**30:,.0f} GiB of memory, more than the "
            f"{memory / 2**30:,.0f} GiB of this machine"
        )
    return sensor


def _physical_memory() -> int:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return 0


def lidar_of(scene: Scene) -> korvex.Lidar:
    try:
        return scene.make_lidar()
    except ImportError as exc:
        raise ToolsError(f"the korvex module cannot be imported: {exc}") from None


def trajectory_of(args: argparse.Namespace, scene: Scene) -> Trajectory:
    start = start_of(args, scene)
    if args.trajectory == "circle":
        # Start at `start` looking along the heading and turn left around a centre `radius` away.
        heading = np.radians(args.heading)
        centre = np.asarray(start) + args.radius * np.array(
            [-np.sin(heading), np.cos(heading), 0.0]
        )
        return Circle(
            center=tuple(centre),
            radius=args.radius,
            speed=args.speed,
            start_deg=args.heading - 90.0,
        )
    if args.trajectory == "static":
        return Static(Pose.from_position_yaw(start, args.heading))
    return StraightLine(start=start, heading_deg=args.heading, speed=args.speed)


def start_of(args: argparse.Namespace, scene: Scene) -> tuple[float, float, float]:
    if args.start is not None:
        x, y, z = args.start
        return (x, y, z)
    if scene.start is not None:
        return scene.start
    low, high = scene.bounds()
    return ((low[0] + high[0]) / 2.0, (low[1] + high[1]) / 2.0, low[2] + SENSOR_HEIGHT)


# ---------------------------------------------------------------- the summary


def run_summary(
    stats: Mapping[str, Any],
    names: Mapping[int, str],
    sensor: Sensor,
    frames: int,
    kept: Mapping[int, int],
    written: bool = True,
) -> str:
    """The summary of ``frames`` frames of ``sensor``: the Lidar's counters (``stats``) and the
    points within range (``kept``: label -> points), which are what the files hold."""
    realism = sensor.realism
    # The Lidar counts the hits of every ray cast: a beam casts several for each of its rays.
    samples = realism.beam.samples if realism.beam is not None else 1
    hits_are_points = realism.beam is None and (
        realism.noise is None or not realism.noise.loses_returns
    )
    return summary(
        stats,
        names,
        rays=frames * sensor.rays_per_frame * samples,
        kept_labels=kept,
        written=written,
        hits_are_points=hits_are_points,
    )


# ---------------------------------------------------------------- progress and errors


def progress_bar(
    prog: str,
    total: int,
    off: bool,
    initial: int = 0,
    interval: float = INTERVAL,
    timed_from_first: bool = False,
) -> Progress:
    """Progress over ``total`` frames on stderr, starting at ``initial``: a bar on a terminal,
    a line every ``interval`` seconds anywhere else (see ``cli.progress``); ``timed_from_first``:
    the rate and the ETA count from the first frame done."""
    return Progress(
        total,
        prog,
        enabled=not off,
        interval=interval,
        initial=initial,
        timed_from_first=timed_from_first,
    )


def run_reporting_errors(
    run: Callable[[argparse.Namespace], int],
    args: argparse.Namespace,
    prog: str,
    interrupted: str = "interrupted",
) -> int:
    """Run ``run(args)``; a user's mistake becomes one error line on stderr and an exit status.

    SIGTERM (``kill``, ``timeout``, a scheduler) stops the run as Ctrl-C does, so that workers are
    shut down and temporary files removed; the status is then 143 instead of 130.
    """
    try:
        with raising_signals():
            return run(args)
    except ToolsError as exc:
        return fail(prog, str(exc))
    except OSError as exc:
        reason = exc.strerror or str(exc)
        return fail(prog, str(file_error(exc.filename, reason)) if exc.filename else reason)
    except MemoryError as exc:
        return fail(prog, f"out of memory: {one_line(exc)}")
    except Terminated:
        return fail(prog, interrupted.replace("interrupted", "terminated", 1), 128 + signal.SIGTERM)
    except KeyboardInterrupt:
        return fail(prog, interrupted, 130)


def platform_hint(starts: str) -> str:
    """What to do about a sensor at ground level, ``starts`` saying what gives the start
    ("--start is")."""
    return (
        f"{starts} the platform's position, and the sensor's mounting is added to it (a preset has "
        f"none): give a Z above the ground ({SENSOR_HEIGHT:g} m over it on a car's roof)"
    )


def warn(prog: str, message: str) -> None:
    print(f"{prog}: warning: {' '.join(message.split())}", file=sys.stderr, flush=True)


def warn_of_empty_frames(prog: str, empty: list[int], frames: int, scene: Scene) -> None:
    """One warning line for the run's frames without a point within range (their indices)."""
    if not empty:
        return
    low, high = scene.bounds()
    warn(
        prog,
        f"{len(empty)} of {frames} frames have no points within range (the first: frame "
        f"{min(empty)}); the sensor sees nothing there: give --start within the scene, which "
        f"spans ({low[0]:g}, {low[1]:g}, {low[2]:g}) to ({high[0]:g}, {high[1]:g}, {high[2]:g})",
    )


def fail(prog: str, message: str, status: int = 1) -> int:
    print(f"{prog}: error: {' '.join(message.split())}", file=sys.stderr)
    return status
