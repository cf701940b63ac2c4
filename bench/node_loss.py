"""A dataset job on a Ray cluster of `ray start` nodes on this machine: frames per second on one node
and on two, and what losing the second node half-way costs.

    .venv/bin/python bench/node_loss.py                     1,000 frames, 4 CPUs a node
    .venv/bin/python bench/node_loss.py --frames 3000 --cpus 4

Three jobs of the same frames, each on a fresh cluster and into a fresh folder: the head alone;
the head and a second node; the head and a second node whose raylet is killed (SIGKILL) once a
quarter of the frames is done. The rate is counted from the first frame's result to the last, so
it leaves out start-up. For the lost node it prints how long the job took against what the two
rates predict for its frames before and after the loss, and the longest wait between two frames.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from korvex_tools import generate_city, preset
from korvex_tools.dataset import DatasetJob, frames_of, read_manifest, run_dataset
from korvex_tools.geometry.trajectories import StraightLine
from support.ray_nodes import ray_cluster


def run(job: DatasetJob, address: str, lose=None, at: int = 0) -> tuple[list[float], int | None]:
    """Seconds at which each frame came back, and the frame count at which ``lose`` ran."""
    times: list[float] = []

    def progress(done: int, total: int, result) -> None:
        if result is None:
            return
        times.append(time.monotonic())
        if lose is not None and done == at:
            lose()

    report = run_dataset(job, "ray", address=address, on_progress=progress)
    assert report.failed == {} and report.scanned == len(job.frames), report.failed
    rows = read_manifest(job.out)
    assert [row["frame"] for row in rows] == list(range(len(job.frames)))
    return times, at if lose is not None else None


def rate(times: list[float]) -> float:
    return (len(times) - 1) / (times[-1] - times[0])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--cpus", type=int, default=4, help="CPUs of each node (default 4)")
    parser.add_argument("--triangles", type=int, default=50_000)
    parser.add_argument("--sensor", default="spin-32")
    args = parser.parse_args()

    city = generate_city(args.triangles, seed=7)
    sensor = preset(args.sensor)
    frames = frames_of([(StraightLine(city.start, heading_deg=0.0, speed=1.0), args.frames)], sensor)
    root = Path(tempfile.mkdtemp(prefix="kvx-bench-"))
    print(f"city of {city.triangle_count} triangles, {args.sensor} ({sensor.rays_per_frame} rays), "
          f"{args.frames} frames, npz, nodes of {args.cpus} CPUs")

    with ray_cluster(args.cpus) as cluster:
        one, _ = run(DatasetJob(city, sensor, frames, root / "one", fmt="npz"), cluster.address)
    print(f"one node:  {rate(one):5.1f} frames/s")

    with ray_cluster(args.cpus, args.cpus) as cluster:
        two, _ = run(DatasetJob(city, sensor, frames, root / "two", fmt="npz"), cluster.address)
    print(f"two nodes: {rate(two):5.1f} frames/s")

    with ray_cluster(args.cpus, args.cpus) as cluster:
        at = args.frames // 4
        lost, _ = run(DatasetJob(city, sensor, frames, root / "lost", fmt="npz"), cluster.address,
                      cluster.nodes[1].kill_raylet, at)
    took = lost[-1] - lost[0]
    expected = (at - 1) / rate(two) + (len(lost) - at) / rate(one)
    gaps = [b - a for a, b in zip(lost[at - 1:], lost[at:])]
    print(f"second node lost after {at} frames: {took:.1f} s for the job against {expected:.1f} s from the two "
          f"rates (lost: {took - expected:.1f} s); in the job, {rate(lost[:at]):.1f} frames/s before the loss and "
          f"{rate(lost[at - 1:]):.1f} after; longest wait between two frames after the loss: {max(gaps):.2f} s")


if __name__ == "__main__":
    main()
