"""Draws the pictures of docs/sensor-realism.md from the embedded city:

    .venv/bin/python scripts/realism_pictures.py      writes docs/realism-*.png
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import korvex_tools as kt  # noqa: E402

DOCS = ROOT / "docs"


def intensity_and_returns(city: kt.Scene, lidar) -> None:
    realism = kt.Realism(
        intensity=kt.IntensityModel(
            reflectivity={
                "road": 0.15,
                "road marking": 0.9,
                "car": 0.7,
                "building": 0.45,
                "vegetation": 0.35,
            }
        ),
        fields=("range",),
    )
    sensor = kt.preset("spin-64").with_realism(realism)
    frame = kt.scan_frame(
        lidar, sensor, kt.Pose.from_position_yaw(city.start), frame="sensor", scene=city
    )
    hits = ~np.isnan(frame.rows[:, 0])
    xyz, value = frame.rows[hits, :3], frame.fields["intensity"][hits]
    figure, axes = plt.subplots(1, 2, figsize=(12, 5.5))
    near = np.abs(xyz[:, 0]) < 40
    near &= np.abs(xyz[:, 1]) < 40
    axes[0].scatter(
        xyz[near, 0], xyz[near, 1], c=value[near], s=1.0, cmap="inferno", vmin=0, vmax=0.3
    )
    axes[0].set_title("intensity seen from above (spin-64, 40 m around)", fontsize=10)
    axes[0].set_aspect("equal")
    axes[0].set_xlabel("x (m)")
    axes[0].set_ylabel("y (m)")
    image = np.full(sensor.rays_per_frame, np.nan, np.float32)
    image[hits] = value
    axes[1].imshow(
        sensor.to_image(image)[:, :700],
        cmap="inferno",
        vmin=0,
        vmax=0.3,
        aspect="auto",
        interpolation="nearest",
    )
    axes[1].set_title("intensity per channel and column (first 700 columns)", fontsize=10)
    axes[1].set_xlabel("column")
    axes[1].set_ylabel("channel, highest first")
    figure.tight_layout()
    figure.savefig(DOCS / "realism-intensity.png", dpi=90)
    plt.close(figure)


def motion(city: kt.Scene, lidar) -> None:
    sensor = kt.preset("spin-32").with_realism(
        kt.Realism(motion=kt.MotionModel(), fields=("time",))
    )
    line = kt.StraightLine(city.start, heading_deg=0.0, speed=30.0)
    (frame,) = kt.scan_frames(lidar, sensor, line, 1, frame="sensor")
    hits = ~np.isnan(frame.rows[:, 0])
    figure, axes = plt.subplots(1, 2, figsize=(12, 5.5), sharex=True, sharey=True)
    for axis, points, title in (
        (
            axes[0],
            frame.rows[hits, :3],
            "as measured at 30 m/s: each point in the sensor frame of its firing time",
        ),
        (
            axes[1],
            frame.undistorted[hits],
            "ground truth: the same hits in the sensor frame at the end of the sweep",
        ),
    ):
        keep = (np.abs(points[:, 0]) < 30) & (np.abs(points[:, 1]) < 30) & (points[:, 2] > -1.5)
        axis.scatter(
            points[keep, 0],
            points[keep, 1],
            c=frame.fields["time"][hits][keep],
            s=0.3,
            cmap="viridis",
        )
        axis.set_title(title, fontsize=9)
        axis.set_aspect("equal")
        axis.set_xlabel("x (m)")
    axes[0].set_ylabel("y (m)")
    figure.tight_layout()
    figure.savefig(DOCS / "realism-motion.png", dpi=90)
    plt.close(figure)


def layouts() -> None:
    figure, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    even = kt.SpinningSensor.from_fov(64, (-24.33, 2.0))
    blocks = kt.preset("spin-64")
    axes[0].eventplot(
        [even.elevations_deg, blocks.elevations_deg],
        orientation="vertical",
        lineoffsets=[0, 1],
        linelengths=0.8,
    )
    axes[0].set_xticks([0, 1], ["evenly spaced", "spin-64: two blocks of 32"])
    axes[0].set_ylabel("elevation (degrees)")
    axes[0].set_title("64 channels")
    rosette = kt.preset("rosette-70")
    for index, colour in ((0, "tab:blue"), (4, "tab:orange")):
        azimuth, elevation = rosette.frame_angles(index)
        axes[1].plot(azimuth, elevation, ",", color=colour, label=f"frame {index}")
    axes[1].set_aspect("equal")
    axes[1].set_title("rosette-70: two frames of the non-repetitive pattern")
    axes[1].set_xlabel("azimuth (degrees)")
    axes[1].set_ylabel("elevation (degrees)")
    axes[1].legend(loc="upper right", markerscale=20)
    figure.tight_layout()
    figure.savefig(DOCS / "realism-layouts.png", dpi=90)
    plt.close(figure)


def main() -> None:
    city = kt.generate_city(300_000, seed=1)
    lidar = city.make_lidar()
    intensity_and_returns(city, lidar)
    motion(city, lidar)
    layouts()


if __name__ == "__main__":
    main()
