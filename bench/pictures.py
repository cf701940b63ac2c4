"""How long the two pictures of one frame take: bird's-eye view and range image, PNG written.

    .venv/bin/python bench/pictures.py [--sensor spin-64] [--repeats 20]

Scans one frame of the embedded city (200k triangles) and times ``bird_eye_view`` plus
``range_image`` together, files written, after one warm-up call; prints the best and the median
of the wall time and of the process's CPU time (which a busy machine leaves nearly unchanged).
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

from korvex_tools import Pose, bird_eye_view, generate_city, label_names, preset, range_image, scan


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sensor", default="spin-64")
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    scene = generate_city(200_000, seed=7)
    lidar = scene.make_lidar()
    sensor = preset(args.sensor)
    pose = Pose.from_position_yaw(scene.start or (0.0, 0.0, 1.8), 0.0)
    rows = scan(lidar, sensor, pose)
    names = label_names(lidar, scene.class_names)
    position = sensor.world_pose(pose).position
    times, cpu_times = [], []
    with tempfile.TemporaryDirectory() as folder:
        for repeat in range(args.repeats + 1):
            start, cpu_start = time.perf_counter(), time.process_time()
            bird_eye_view(Path(folder) / "bev.png", rows, names, position, heading_deg=0.0)
            range_image(Path(folder) / "range.png", rows, sensor, names, position)
            if repeat:  # the first call loads the font and the imaging library
                times.append(time.perf_counter() - start)
                cpu_times.append(time.process_time() - cpu_start)
    print(
        f"{sensor.rays_per_frame} rays, {int((rows[:, 0] == rows[:, 0]).sum())} hits: both pictures "
        f"best {min(times) * 1e3:.1f} ms, median {statistics.median(times) * 1e3:.1f} ms; CPU time "
        f"best {min(cpu_times) * 1e3:.1f} ms, median {statistics.median(cpu_times) * 1e3:.1f} ms"
    )


if __name__ == "__main__":
    main()
