"""korvex-scan: scan a scene file or the embedded city along a simple trajectory.

Exit status: 0 on success, 1 for bad input (a missing or unreadable file, a
malformed rule file, an unknown preset) and 2 for a bad command line; the
reason is one line on stderr. Output files are complete or absent.

``korvex-scan dataset ...`` runs a dataset job instead (see ``dataset_cli``).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any, Iterator, NoReturn, Sequence

import numpy as np

from .city import generate_city
from .classes import ClassTable
from .errors import ToolsError
from .frames import Pose
from .labels import label_names
from .pictures import bird_eye_view, range_image
from .presets import PRESETS
from .results import hit_mask
from .rules_io import apply_rules, load_rules
from .scanning import ScanFrame, scan_frames
from .scene import Scene
from .scene_io import load_scene
from .sensor_io import sensor_by_name_or_file
from .sensors import Sensor
from .stats import add_stats, summary
from .trajectories import Circle, Static, StraightLine, Trajectory
from .writers import FORMATS, write_pcd, write_points

PROG = "korvex-scan"
SENSOR_HEIGHT = 1.8


class _Parser(argparse.ArgumentParser):
    """argparse with its complaint on one line and exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Scan a scene with a simulated LiDAR and write labelled point clouds.",
        epilog=f"{PROG} dataset --help: many frames in parallel (locally or on Ray) with a manifest.",
    )
    source = parser.add_argument_group("scene")
    source.add_argument("scene", nargs="?", help="scene file: .obj, .ply, .stl, .gltf, .glb")
    source.add_argument("--city", action="store_true", help="scan the embedded procedural city instead")
    source.add_argument("--triangles", type=int, default=50_000, help="triangle budget of the city (default 50000)")
    source.add_argument("--seed", type=int, default=0, help="seed of the city (default 0)")
    source.add_argument("--classes", metavar="FILE", help="class table (JSON/YAML) naming classes of a scene file's nodes")
    source.add_argument("--rules", metavar="FILE", help="class rules (JSON/YAML list); replaces the city's own rules")
    sensing = parser.add_argument_group("sensor and motion")
    sensing.add_argument("--sensor", default="spin-32", help=f"preset ({', '.join(PRESETS)}) or sensor file (default spin-32)")
    sensing.add_argument("--frames", type=int, default=1, help="number of frames (default 1)")
    sensing.add_argument("--trajectory", choices=("line", "circle", "static"), default="line", help="platform path (default line)")
    sensing.add_argument("--start", type=float, nargs=3, metavar=("X", "Y", "Z"), help="start position (default: the scene's own, or above its centre)")
    sensing.add_argument("--heading", type=float, default=0.0, help="heading in degrees from +x (default 0)")
    sensing.add_argument("--speed", type=float, default=10.0, help="speed in m/s (default 10)")
    sensing.add_argument("--radius", type=float, default=20.0, help="radius of the circle in m (default 20)")
    sensing.add_argument("--frame", choices=("world", "sensor"), default="world", help="coordinates of the points (default world)")
    output = parser.add_argument_group("output")
    output.add_argument("--out", default="scan_out", metavar="DIR", help="output folder (default scan_out)")
    output.add_argument("--format", action="append", metavar="FMT", help=f"point cloud format(s), comma separated or repeated: {', '.join(FORMATS)}, none (default ply)")
    output.add_argument("--pcd-ascii", action="store_true", help="write PCD data as text instead of binary")
    output.add_argument("--pictures", action="store_true", help="also write a bird's-eye view and a range image per frame")
    output.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run korvex-scan with ``argv`` (default: the process's arguments); returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["dataset"]:
        # A scene file always has a suffix, so the bare word never names one.
        from .dataset_cli import main as dataset_main

        return dataset_main(arguments[1:])
    parser = build_parser()
    args = parser.parse_args(arguments)
    return run_reporting_errors(_run, args, PROG)


def run_reporting_errors(
    run: Any, args: argparse.Namespace, prog: str, interrupted: str = "interrupted"
) -> int:
    """Run ``run(args)``; a user's mistake becomes one error line on stderr and an exit status."""
    try:
        return run(args)
    except ToolsError as exc:
        return fail(prog, str(exc))
    except OSError as exc:
        return fail(prog, f"{exc.filename + ': ' if exc.filename else ''}{exc.strerror or exc}")
    except KeyboardInterrupt:
        return fail(prog, interrupted, 130)


def fail(prog: str, message: str, status: int = 1) -> int:
    print(f"{prog}: error: {' '.join(message.split())}", file=sys.stderr)
    return status


def _run(args: argparse.Namespace) -> int:
    formats = _formats(args.format)
    if args.frames < 0:
        raise ToolsError("--frames must not be negative")
    sensor = sensor_by_name_or_file(args.sensor)
    rules = load_rules(args.rules) if args.rules else None
    scene = _scene(args)
    lidar = _lidar(scene)
    if rules is not None:
        apply_rules(lidar, rules, args.rules)
    names = label_names(lidar, scene.class_names)
    trajectory = _trajectory(args, scene)
    out = Path(args.out)
    if formats or args.pictures:
        out.mkdir(parents=True, exist_ok=True)
    totals: dict[str, Any] = {}
    kept = 0
    frames = scan_frames(lidar, sensor, trajectory, args.frames, args.frame)
    for frame in _progress(frames, args.frames, args.no_progress):
        stem = out / f"frame_{frame.index:04d}"
        kept += int(hit_mask(frame.rows).sum())
        _write_frame(stem, frame.rows, formats, args)
        if args.pictures:
            _pictures(stem, frame.rows, sensor, frame.sensor_pose, names, args.frame)
        # Read the counters every frame: they are 32-bit and would wrap over a long run.
        add_stats(totals, lidar.get_and_reset_stats())
    print(_header(scene, sensor, args, formats, out))
    print(summary(totals, names, rays=args.frames * sensor.rays_per_frame, kept=kept))
    return 0


def _formats(values: list[str] | None) -> list[str]:
    wanted = [f.strip().lower() for value in (values or ["ply"]) for f in value.split(",") if f.strip()]
    unknown = [f for f in wanted if f not in FORMATS and f != "none"]
    if unknown:
        raise ToolsError(f"unknown format {unknown[0]!r} (known: {', '.join(FORMATS)}, none)")
    return list(dict.fromkeys(f for f in wanted if f != "none"))


def _scene(args: argparse.Namespace) -> Scene:
    if args.city == (args.scene is not None):
        raise ToolsError("give either a scene file or --city")
    if args.city:
        if args.classes:
            raise ToolsError("--classes names the nodes of a scene file; the city has its own classes")
        return generate_city(args.triangles, args.seed)
    classes = ClassTable.from_file(args.classes) if args.classes else None
    return load_scene(args.scene, classes)


def _lidar(scene: Scene) -> Any:
    try:
        return scene.make_lidar()
    except ImportError as exc:
        raise ToolsError(f"the korvex module cannot be imported: {exc}") from None
    except RuntimeError as exc:
        raise ToolsError(f"the scene was refused: {exc}") from None


def _trajectory(args: argparse.Namespace, scene: Scene) -> Trajectory:
    start = _start(args, scene)
    if args.trajectory == "circle":
        # Start at `start` looking along the heading and turn left around a centre `radius` away.
        heading = np.radians(args.heading)
        centre = np.asarray(start) + args.radius * np.array([-np.sin(heading), np.cos(heading), 0.0])
        return Circle(center=tuple(centre), radius=args.radius, speed=args.speed, start_deg=args.heading - 90.0)
    if args.trajectory == "static":
        return Static(Pose.from_position_yaw(start, args.heading))
    return StraightLine(start=start, heading_deg=args.heading, speed=args.speed)


def _start(args: argparse.Namespace, scene: Scene) -> tuple[float, float, float]:
    if args.start is not None:
        return tuple(args.start)  # type: ignore[return-value]
    if scene.start is not None:
        return scene.start
    low, high = scene.bounds()
    return ((low[0] + high[0]) / 2.0, (low[1] + high[1]) / 2.0, low[2] + SENSOR_HEIGHT)


def _progress(frames: Iterator[ScanFrame], total: int, off: bool) -> Any:
    from tqdm import tqdm

    # disable=None: a bar on a terminal only, so logs and pipes stay clean.
    return tqdm(frames, total=total, desc=PROG, unit="frame", disable=True if off else None, file=sys.stderr)


def _write_frame(stem: Path, rows: np.ndarray, formats: list[str], args: argparse.Namespace) -> None:
    for fmt in formats:
        path = stem.with_name(f"{stem.name}.{fmt}")
        if fmt == "pcd":
            write_pcd(path, rows, binary=not args.pcd_ascii)
        else:
            write_points(path, rows, fmt)


def _pictures(stem: Path, rows: np.ndarray, sensor: Sensor, pose: Pose, names: dict[int, str], frame: str) -> None:
    position = pose.position if frame == "world" else np.zeros(3)
    bird_eye_view(stem.with_name(f"{stem.name}_bev.png"), rows, names, position)
    range_image(stem.with_name(f"{stem.name}_range.png"), rows, sensor, names, position)


def _header(scene: Scene, sensor: Sensor, args: argparse.Namespace, formats: list[str], out: Path) -> str:
    source = f"city (seed {args.seed})" if args.city else str(args.scene)
    written = f"{', '.join(formats)}{' + pictures' if args.pictures else ''} in {out}" if (formats or args.pictures) else "nothing"
    return (
        f"scene: {source}, {scene.triangle_count} triangles, {len(scene.semantics)} objects\n"
        f"sensor: {args.sensor}, {sensor.rays_per_frame} rays per frame; frames: {args.frames}; written: {written}"
    )
