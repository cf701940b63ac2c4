"""What each sensor-realism feature costs per frame, against the bare scan.

    .venv/bin/python bench/features.py             the embedded city at 1M triangles, a 128 x 2048 frame
    .venv/bin/python bench/features.py --quick     a small city and frame, few repetitions
    .venv/bin/python bench/features.py --json out.json

Each case casts the same frame from the same pose, back to back, after warm-up scans, and reports
the best and the median over the repetitions. "bare" is Lidar.scan_with_info on the frame's world
rays computed once beforehand; "scan, all off" is korvex_tools.scan, which computes nothing per
frame but the rows. The other cases switch one feature on at a time (fields, intensity, noise,
beam divergence, motion) and finally all of them; each case alternates with the bare scan, and
its ratio is of the two medians. No figure is asserted anywhere.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import json
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))


import korvex_tools as kt  # noqa: E402
from korvex_tools.sensing.intensity import IntensityModel  # noqa: E402
from korvex_tools.sensing.motion import MotionModel  # noqa: E402
from korvex_tools.sensing.noise import NoiseModel  # noqa: E402
from korvex_tools.sensing.realism import Realism  # noqa: E402
from korvex_tools.sensing.returns import BeamModel  # noqa: E402


def cases() -> list[tuple[str, Realism]]:
    intensity = IntensityModel(reflectivity={"road": 0.12, "car": 0.7, "building": 0.4})
    noise = NoiseModel(range_sigma=0.02, angle_sigma=0.03, dropout=0.05, range_loss_start=80.0, seed=1)
    return [
        ("fields ring, time, azimuth", Realism(fields=("ring", "time", "azimuth"))),
        ("fields + range, instance", Realism(fields=("ring", "time", "azimuth", "range", "instance"))),
        ("intensity", Realism(intensity=intensity)),
        ("noise (range, angle, losses)", Realism(noise=noise)),
        ("beam 0.3 deg, 5 sub-rays, strongest", Realism(beam=BeamModel(divergence=0.3, samples=5))),
        ("beam 0.3 deg, 5 sub-rays, 2 returns", Realism(beam=BeamModel(divergence=0.3, samples=5, mode="all"))),
        ("motion (20 m/s)", Realism(motion=MotionModel())),
        (
            "all of them",
            Realism(
                intensity=intensity, noise=noise, beam=BeamModel(divergence=0.3, samples=5, mode="all"),
                motion=MotionModel(), fields=("ring", "time", "azimuth", "range", "instance"),
            ),
        ),
    ]


def timed(call, bare, repeat: int) -> tuple[float, float, float]:
    """Best and median ms of ``call``, and its median over that of ``bare`` timed in turn with it:
    a machine that is busy with other work then slows both alike."""
    call()
    call()
    times, bare_times = [], []
    for _ in range(repeat):
        start = time.perf_counter()
        bare()
        bare_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    median = statistics.median(times)
    return min(times) * 1e3, median * 1e3, median / statistics.median(bare_times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    triangles, repeat = (50_000, 3) if args.quick else (1_000_000, 15)
    city = kt.generate_city(triangles, seed=1)
    lidar = city.make_lidar()
    channels, columns = (32, 512) if args.quick else (128, 2048)
    sensor = kt.SpinningSensor.from_fov(
        channels, (-25.0, 15.0), azimuth_resolution_deg=360.0 / columns, max_range=200.0
    )
    trajectory = kt.StraightLine(city.start, heading_deg=0.0, speed=20.0)
    platform = trajectory.pose_at(0.0)
    origins, dirs = sensor.rays(platform)

    def bare() -> None:
        lidar.scan_with_info(origins, dirs)

    results = [("bare scan_with_info", *timed(bare, bare, repeat))]
    results.append(("korvex_tools.scan, all off", *timed(lambda: kt.scan(lidar, sensor, platform), bare, repeat)))
    for name, realism in cases():
        model = dataclasses.replace(sensor, realism=realism)
        context = kt.scan_context(lidar, model, scene=city)
        frame = functools.partial(kt.scan_frame, lidar, model, trajectory=trajectory, context=context)
        results.append((name, *timed(frame, bare, repeat)))
    load = os.getloadavg()[0]
    print(f"{triangles:,} triangles, {sensor.rays_per_frame:,} rays per frame, {os.cpu_count()} CPUs "
          f"(load {load:.0f}), best / median of {repeat}, each case in turn with the bare scan")
    print("| case | best ms | median ms | median / bare median |\n|---|---|---|---|")
    for name, best, median, ratio in results:
        print(f"| {name} | {best:.1f} | {median:.1f} | {ratio:.2f} |")
    if args.json:
        rows = [{"case": n, "best_ms": b, "median_ms": m, "ratio": r} for n, b, m, r in results]
        args.json.write_text(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()
