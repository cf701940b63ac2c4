"""What a dataset job is given: frames files, folders of other jobs, bad settings, a missing Ray."""

import dataclasses
import fcntl
import os
import sys

import numpy as np
import pytest
import yaml

from korvex_tools import SpinningSensor, ToolsError
from korvex_tools.dataset import load_frames, run_dataset
from korvex_tools.dataset.job import LOCK_FILE
from korvex_tools.geometry.poses import Pose
from korvex_tools.geometry.trajectories import Circle, StraightLine

pytestmark = pytest.mark.quick


def write_yaml(path, content):
    path.write_text(yaml.safe_dump(content))
    return path


def test_a_frames_file_lists_trajectories_and_poses_as_sequences(tmp_path, sensor):
    path = write_yaml(
        tmp_path / "frames.yaml",
        [
            {"trajectory": "line", "heading": 90, "speed": 5, "frames": 3},
            {
                "trajectory": "circle",
                "center": [10, 0, 2],
                "radius": 4,
                "speed": 2,
                "start_deg": 45,
                "frames": 2,
            },
            {"trajectory": "static", "position": [1, 2, 3], "yaw": 30, "frames": 2},
            {"position": [4, 5, 6], "quaternion": [0, 0, 0, 1]},
            {"matrix": Pose.from_position_yaw((7, 8, 9), 10).matrix.tolist()},
            {"poses": [{"position": [0, 0, 1], "yaw": 0}, {"position": [1, 0, 1], "yaw": 0}]},
        ],
    )
    frames = load_frames(path, sensor, default_start=(1.0, 1.0, 1.8))
    dt = sensor.frame_time
    line = StraightLine((1.0, 1.0, 1.8), 90, 5)
    circle = Circle((10, 0, 2), 4, 2, 45)
    expected = [
        (0, 0.0, line.pose_at(0)),
        (0, dt, line.pose_at(dt)),
        (0, 2 * dt, line.pose_at(2 * dt)),
        (1, 0.0, circle.pose_at(0)),
        (1, dt, circle.pose_at(dt)),
        (2, 0.0, Pose.from_position_yaw((1, 2, 3), 30)),
        (2, dt, Pose.from_position_yaw((1, 2, 3), 30)),
        (3, 0.0, Pose.from_position_quaternion((4, 5, 6), (0, 0, 0, 1))),
        (4, 0.0, Pose.from_position_yaw((7, 8, 9), 10)),
        (5, 0.0, Pose.from_position_yaw((0, 0, 1), 0)),
        (5, dt, Pose.from_position_yaw((1, 0, 1), 0)),
    ]
    assert [task.index for task in frames] == list(range(len(expected)))
    for task, (sequence, time, pose) in zip(frames, expected):
        assert (task.sequence, task.time) == (sequence, pytest.approx(time))
        np.testing.assert_allclose(task.platform.matrix, pose.matrix, atol=1e-12)


@pytest.mark.parametrize(
    "content, message",
    [
        ({"trajectory": "line"}, "a frames file must hold a list"),
        ([{"trajectory": "spiral", "frames": 2}], "element 0: unknown trajectory 'spiral'"),
        # A list (or a mapping) here raised TypeError: unhashable type.
        ([{"trajectory": [1], "frames": 2}], "element 0: unknown trajectory [1]"),
        (
            [{"position": [0, 0, 0], "yaw": 0}, {"trajectory": "line"}],
            "element 1: a trajectory needs `frames`",
        ),
        ([{"trajectory": "line", "frames": -1}], "a trajectory needs `frames`"),
        ([{"trajectory": "line", "frames": 2, "radius": 3}], "unknown setting(s): radius"),
        (
            [{"trajectory": "circle", "frames": 2, "center": [0, 0, 0]}],
            "a circle needs `center` and `radius`",
        ),
        (
            [{"trajectory": "circle", "frames": 2, "center": [0, 0, 0], "radius": 0}],
            "radius of a circle must be positive",
        ),
        ([{"trajectory": "line", "frames": 2, "start": [0, 0]}], "needs 3 finite numbers"),
        ([{"position": [0, 0, 0], "yaw": "north"}], "a pose holds numbers only"),
        # A second rotation beside `yaw` was refused as an unknown setting.
        (
            [{"position": [0, 0, 0], "yaw": 0, "quaternion": [1, 0, 0, 0]}],
            "element 0: a pose turns by `yaw` or by `quaternion`, not by both: give one of them",
        ),
        (
            [{"trajectory": "static", "frames": 2, "yaw": 0, "quaternion": [1, 0, 0, 0]}],
            "element 0: a pose turns by `yaw` or by `quaternion`, not by both: give one of them",
        ),
        (
            [
                {
                    "poses": [
                        {"yaw": 0},
                        {"position": [0, 0, 0], "yaw": 0, "matrix": np.eye(4).tolist()},
                    ]
                }
            ],
            "element 0: a pose takes either `matrix` or `position` and `yaw`, "
            "not `matrix` with `position` and `yaw`",
        ),
        ([{"poses": {"position": [0, 0, 0]}}], "`poses` must be a list"),
        (["frame"], "each element must be a mapping"),
    ],
)
def test_a_bad_frames_file_is_refused_naming_the_element(tmp_path, sensor, content, message):
    path = write_yaml(tmp_path / "frames.yaml", content)
    with pytest.raises(ToolsError) as error:
        load_frames(path, sensor)
    assert str(error.value).startswith(f"{path}: ") and message in str(error.value)


def other_sensor():
    return SpinningSensor.from_fov(16, (-15.0, 15.0), azimuth_resolution_deg=4.0, max_range=100.0)


@pytest.mark.parametrize(
    "change, what",
    [
        (lambda city: {"sensor": other_sensor()}, "a different sensor"),
        (
            lambda city: {"scene": dataclasses.replace(city, rules=[{"default_label": 3}])},
            r"a different scene \(mesh, objects or rules\)",
        ),
        (lambda city: {"fmt": "ply"}, "a different point cloud format"),
        (lambda city: {"fmt": ["npz", "ply"]}, "a different point cloud format"),
        (lambda city: {"coordinates": "sensor"}, "a different coordinate frame"),
    ],
)
def test_a_folder_of_another_job_is_refused(make_job, city, frames, change, what):
    run_dataset(make_job(frames=frames[:1]), "local", workers=1)
    with pytest.raises(ToolsError, match=what):
        run_dataset(make_job(frames=frames[:1], **change(city)), "local", workers=1)


def test_a_folder_another_job_is_writing_is_refused(make_job):
    job = make_job(frames=[])
    job.out.mkdir()
    handle = os.open(job.out / LOCK_FILE, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX)
        with pytest.raises(ToolsError, match="another dataset job is writing this folder"):
            run_dataset(job, "local")
    finally:
        os.close(handle)
    run_dataset(job, "local")  # free again once the other job is gone


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"workers": 0}, "the number of workers must be at least 1"),
        ({"cpus_per_worker": 0}, "the CPUs per worker must be at least 1"),
        ({"retries": -1}, "the number of retries must not be negative"),
        ({"backend": "spark"}, "unknown backend 'spark'"),
        (
            {"backend": "local", "address": "10.0.0.1:6379"},
            "--address joins a Ray cluster; it needs --backend ray",
        ),
    ],
)
def test_bad_run_settings_are_refused(make_job, frames, settings, message):
    with pytest.raises(ToolsError, match=message):
        run_dataset(make_job(frames=frames[:1]), **settings)


def test_the_ray_backend_without_ray_says_how_to_get_it(make_job, frames, monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)  # import ray now raises ImportError
    job = make_job(frames=frames[:1])
    with pytest.raises(
        ToolsError, match=r"the ray backend needs Ray: pip install 'korvex\[cluster\]'"
    ):
        run_dataset(job, "ray")
    assert (job.out / "dataset.json").exists() and not list(job.out.glob("frame_*"))
