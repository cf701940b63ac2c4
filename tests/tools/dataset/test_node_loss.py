"""A dataset job on a Ray cluster of real nodes (one `ray start` each) that loses its nodes one
by one."""

import signal

import numpy as np
import pytest

from korvex_tools import ToolsError
from korvex_tools.dataset import DatasetJob, frames_of, read_manifest, run_dataset
from korvex_tools.geometry.trajectories import StraightLine
from korvex_tools.sensing.results import hit_points
from korvex_tools.sensing.scanning import scan
from support.datasets import npz_points, partial_files
from support.ray_nodes import ray_cluster

pytest.importorskip("ray")
pytestmark = pytest.mark.slow

FRAMES = 160


@pytest.fixture(scope="module")
def cluster():
    """A head without CPUs, where the driver connects, and two nodes of 2 CPUs each."""
    with ray_cluster(0, 2, 2) as nodes:
        yield nodes


@pytest.fixture
def time_limit():
    """A job that waits for ever fails the test after five minutes, not holding up the suite."""

    def expire(signum, frame):
        raise TimeoutError("the dataset job did not end within 300 s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(300)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def drive(city, sensor):
    return frames_of([(StraightLine(start=city.start, heading_deg=0.0, speed=2.0), FRAMES)], sensor)


def assert_each_listed_frame_once(out, indices, city, sensor, drive, finished=True):
    """The manifest lists ``indices`` once each and their files hold their frames' points; every
    file there is listed, unless the job did not finish: a worker lost with its node may have
    written a frame whose result never came back (the next run scans it again and lists it)."""
    rows = read_manifest(out)
    assert [row["frame"] for row in rows] == sorted(indices)
    files, listed = {p.name for p in out.glob("frame_*")}, {row["file"] for row in rows}
    assert files == listed if finished else listed <= files
    assert partial_files(out) == []
    lidar = city.make_lidar()
    for row in rows[::20]:
        expected = hit_points(scan(lidar, sensor, drive[row["frame"]].platform))
        xyz, _, labels = npz_points(out / row["file"])
        np.testing.assert_array_equal(xyz, expected.xyz)
        np.testing.assert_array_equal(labels, expected.label)
        assert row["hits"] == len(labels)


def test_a_job_finishes_on_the_nodes_left_and_fails_clearly_when_none_is(
    cluster, city, sensor, drive, tmp_path, time_limit
):
    # Two nodes of 2 CPUs: the job's default of 4 workers fills them. The second node's raylet
    # is killed a quarter of the way in; its workers' frames used to wait for actor restarts that
    # the one node left had no CPUs for, and the driver waited on them for ever.
    first, second = cluster.nodes[1], cluster.nodes[2]
    job = DatasetJob(city, sensor, drive, tmp_path / "two", fmt="npz")

    def lose_the_second_node(done, total, result):
        if result is not None and done == FRAMES // 4:
            second.kill_raylet()

    report = run_dataset(job, "ray", address=cluster.address, on_progress=lose_the_second_node)
    assert (report.scanned, report.failed) == (FRAMES, {})
    assert_each_listed_frame_once(job.out, range(FRAMES), city, sensor, drive)

    # Now the last node with CPUs is lost, the whole machine at once: the job stops with a clear
    # error, keeping what is done.
    job = DatasetJob(city, sensor, drive, tmp_path / "one", fmt="npz")
    done_before = []

    def lose_the_last_node(done, total, result):
        if result is not None:
            done_before.append(result.row["frame"])
            if done == FRAMES // 4:
                first.kill()

    with pytest.raises(
        ToolsError, match="no node of the Ray cluster is left with 1 CPU for a worker"
    ):
        run_dataset(job, "ray", address=cluster.address, on_progress=lose_the_last_node)
    assert_each_listed_frame_once(job.out, done_before, city, sensor, drive, finished=False)

    # A node joins again: the same job runs the frames that are missing, and only those.
    cluster.add_node("node3", 2)
    report = run_dataset(job, "ray", address=cluster.address)
    assert (report.skipped, report.scanned, report.failed) == (
        len(done_before),
        FRAMES - len(done_before),
        {},
    )
    assert_each_listed_frame_once(job.out, range(FRAMES), city, sensor, drive)
