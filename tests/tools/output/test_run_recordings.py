"""Whole runs as a ROS 2 bag and as a Rerun recording, each read back by its own library."""

import os
import signal
import subprocess
import sys
import time
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest

from korvex_tools import OutputError, Pose, ToolsError
from korvex_tools._files import remove_stale_parts
from korvex_tools.output.rerun_recording import UNCLASSIFIED_CLASS, RerunRecording
from korvex_tools.output.rosbag import RosbagWriter
from korvex_tools.sensing.results import MISS_ROW
from korvex_tools.sensing.scanning import ScanFrame
from support.bags import bag_messages, cloud_records
from support.recordings import column, read_recording

REPO = Path(__file__).resolve().parents[3]
HITS = np.array(
    [[1.25, -2.5, 0.125, 0, 2], [10.5, 20.25, 3.0, 7, -1], [-5.5, 6.75, -0.5, 12, 11]], np.float32
)
ROWS = np.concatenate([HITS[:1], MISS_ROW[None], HITS[1:]])
FIELDS = {
    "intensity": np.array([0.25, 9.0, 0.5, 1.0], np.float32),
    "ring": np.array([0, 99, 5, 31], np.uint16),
    "time": np.array([0.001, 9.0, 0.002, 0.05], np.float64),
}


class FieldsFrame(ScanFrame):
    """A ScanFrame with per-point fields, as a sensor that produces them yields."""

    def __init__(self, index, time, sensor_pose, rows, fields):
        super().__init__(index, time, sensor_pose, rows)
        object.__setattr__(self, "fields", fields)


def run_frames(count=3):
    return [
        FieldsFrame(i, 0.1 * i, Pose.from_position_yaw([i, 2.0 * i, 1.8], 10.0 * i), ROWS, FIELDS)
        for i in range(count)
    ]


def test_a_bag_holds_a_cloud_and_a_tf_per_frame(tmp_path):
    frames = run_frames()
    with RosbagWriter(tmp_path / "run", start_time=1_700_000_000.0) as writer:
        assert [writer.add(frame) for frame in frames] == [3, 3, 3]
    messages = bag_messages(tmp_path / "run")
    clouds = [(stamp, msg) for topic, stamp, msg in messages if topic == "/points"]
    transforms = [(stamp, msg) for topic, stamp, msg in messages if topic == "/tf"]
    assert (
        [stamp for stamp, _ in clouds]
        == [stamp for stamp, _ in transforms]
        == [1_700_000_000_000_000_000, 1_700_000_000_100_000_000, 1_700_000_000_200_000_000]
    )
    _, cloud = clouds[1]
    assert cloud.header.frame_id == "map" and cloud.header.stamp.nanosec == 100_000_000
    assert [f.name for f in cloud.fields] == [
        "x",
        "y",
        "z",
        "intensity",
        "ring",
        "time",
        "object",
        "label",
    ]
    records = cloud_records(cloud)
    np.testing.assert_array_equal(np.c_[records["x"], records["y"], records["z"]], HITS[:, :3])
    np.testing.assert_array_equal(records["intensity"], [0.25, 0.5, 1.0])
    assert records["ring"].tolist() == [0, 5, 31] and records["label"].tolist() == [
        2,
        2**32 - 1,
        11,
    ]
    np.testing.assert_allclose(records["time"], [0.001, 0.002, 0.05], rtol=1e-7)
    (transform,) = transforms[2][1].transforms
    assert transform.header.frame_id == "map" and transform.child_frame_id == "lidar"
    t, q = transform.transform.translation, transform.transform.rotation
    np.testing.assert_allclose([t.x, t.y, t.z], frames[2].sensor_pose.position)
    np.testing.assert_allclose([q.w, q.x, q.y, q.z], frames[2].sensor_pose.quaternion)


def test_sensor_frame_clouds_are_in_the_lidar_frame_and_a_bag_is_replaced_whole(tmp_path):
    with RosbagWriter(tmp_path / "run") as writer:
        writer.add(run_frames(1)[0])
    with RosbagWriter(tmp_path / "run", frame="sensor") as writer:
        for frame in run_frames(2):
            writer.add(frame)
    messages = bag_messages(tmp_path / "run")
    assert [msg.header.frame_id for topic, _, msg in messages if topic == "/points"] == [
        "lidar",
        "lidar",
    ]
    assert sorted(os.listdir(tmp_path)) == ["run"]


def test_a_failed_run_leaves_no_bag_and_a_folder_that_is_no_bag_is_kept(tmp_path):
    def run_failing_at_frame_1():
        with RosbagWriter(tmp_path / "run") as writer:
            writer.add(run_frames(1)[0])
            writer.add(ScanFrame(1, 0.1, Pose.identity(), np.zeros((2, 4), np.float32)))

    with pytest.raises(ToolsError, match="scan rows must have shape"):
        run_failing_at_frame_1()
    assert os.listdir(tmp_path) == []
    (tmp_path / "photos").mkdir()
    with pytest.raises(ToolsError) as caught:
        RosbagWriter(tmp_path / "photos")
    assert (
        str(caught.value)
        == f"{tmp_path / 'photos'}: exists and is not a ROS 2 bag; not replacing it"
    )
    assert sorted(os.listdir(tmp_path)) == ["photos"]


@pytest.mark.parametrize(
    "settings, message",
    [
        (
            {"start_time": float("nan")},
            "the bag's start time is seconds since the epoch from 0 to 2147483647, not nan",
        ),
        ({"intensity_scale": float("inf")}, "the bag's intensity scale must be above 0, not inf"),
        ({"storage": "zip"}, "the bag's storage is one of sqlite3, mcap, not 'zip'"),
        ({"version": 9}, "the bag's metadata version is one of 8, 5, not 9"),
    ],
    ids=["start", "scale", "storage", "version"],
)
def test_bag_settings_out_of_range_are_refused_before_the_bag_is_begun(tmp_path, settings, message):
    with pytest.raises(ToolsError) as refused:
        RosbagWriter(tmp_path / "run", **settings)
    assert str(refused.value) == message
    assert os.listdir(tmp_path) == []


def test_a_frame_stamped_past_the_last_second_of_a_stamp_is_refused(tmp_path):
    def run_past_the_last_second():
        with RosbagWriter(tmp_path / "run", start_time=2**31 - 1) as writer:
            for frame in run_frames(11):
                writer.add(frame)

    with pytest.raises(OutputError) as refused:
        run_past_the_last_second()
    assert str(refused.value) == (
        f"{tmp_path / 'run'}: frame 10's stamp is 2147483648.000000000 s, "
        "outside the 0 to 2147483647 s a stamp holds"
    )
    assert os.listdir(tmp_path) == []


def test_a_start_time_given_as_a_decimal_keeps_every_nanosecond(tmp_path):
    # A float holds 1700000000.123456789 only to about 0.2 microseconds.
    with RosbagWriter(tmp_path / "run", start_time=Decimal("1700000000.123456789")) as writer:
        for frame in run_frames(2):
            writer.add(frame)
    stamps = [
        (stamp, msg.header.stamp)
        for topic, stamp, msg in bag_messages(tmp_path / "run")
        if topic == "/points"
    ]
    assert [(stamp, header.sec, header.nanosec) for stamp, header in stamps] == [
        (1_700_000_000_123_456_789, 1_700_000_000, 123_456_789),
        (1_700_000_000_223_456_789, 1_700_000_000, 223_456_789),
    ]


WRITERS = pytest.mark.parametrize(
    "make_writer, name",
    [(RosbagWriter, "rosbag2"), (RerunRecording, "run.rrd")],
    ids=["bag", "recording"],
)


def age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


@WRITERS
def test_a_live_writers_staging_is_kept_however_old_and_a_dead_ones_is_removed(
    tmp_path, make_writer, name
):
    # A bag was staged in a folder named without its writer and unlocked: a later run took a
    # live writer's for stale after ten minutes, and failed on a dead writer's ("Is a directory").
    writer = make_writer(tmp_path / name)
    writer.add(run_frames(1)[0])
    (staging,) = tmp_path.glob(".*.part")
    age(staging, 3600)
    assert remove_stale_parts(tmp_path) == [] and staging.exists()
    writer.close()
    assert sorted(os.listdir(tmp_path)) == [name]

    script = (
        "import os, signal, sys\n"
        f"from {make_writer.__module__} import {make_writer.__name__}\n"
        f"{make_writer.__name__}(sys.argv[1])\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    killed_path = tmp_path / f"killed{Path(name).suffix}"
    killed = subprocess.run([sys.executable, "-c", script, str(killed_path)], cwd=REPO)
    assert killed.returncode == -signal.SIGKILL
    (left,) = tmp_path.glob(".killed.*.part")
    assert remove_stale_parts(tmp_path) == [left]
    assert sorted(os.listdir(tmp_path)) == [name]


def appeared_meanwhile_file(path):
    path.write_text("appeared meanwhile")  # not a bag: a bag may not replace it
    return path


def appeared_meanwhile_folder(path):
    path.mkdir()  # a file cannot be renamed over a folder
    (path / "kept").write_text("appeared meanwhile")
    return path / "kept"


@pytest.mark.parametrize(
    "make_writer, name, appear, error, message",
    [
        (
            RosbagWriter,
            "rosbag2",
            appeared_meanwhile_file,
            OutputError,
            "{path}: exists and is not a ROS 2 bag; not replacing it",
        ),
        (
            RerunRecording,
            "run.rrd",
            appeared_meanwhile_folder,
            OutputError,
            "{path}: Is a directory",
        ),
    ],
    ids=["bag", "recording"],
)
def test_a_writer_whose_close_fails_leaves_no_staging(
    tmp_path, make_writer, name, appear, error, message
):
    path = tmp_path / name
    writer = make_writer(path)
    writer.add(run_frames(1)[0])
    (staging,) = tmp_path.glob(".*.part")
    if staging.is_dir():  # a bag is staged as a folder holding the bag
        staging = staging / name
    appeared = appear(path)
    with pytest.raises(error) as raised:
        writer.close()
    assert str(raised.value) == message.format(path=path, staging=staging)
    assert sorted(os.listdir(tmp_path)) == [name]
    assert appeared.read_text() == "appeared meanwhile"


def test_a_recording_holds_points_by_label_the_poses_and_the_trajectory(tmp_path):
    frames = run_frames()
    names = {2: "road", 11: "road marking", -1: "unclassified"}
    with RerunRecording(tmp_path / "run.rrd", names) as recording:
        assert [recording.add(frame) for frame in frames] == [3, 3, 3]
    entities = read_recording(tmp_path / "run.rrd")
    points = entities["/world/points"]
    assert column(points, "frame") == [0, 1, 2]
    positions = column(points, "Points3D:positions")
    np.testing.assert_allclose(np.array(positions[0]), HITS[:, :3])
    assert column(points, "Points3D:class_ids")[0] == [2, UNCLASSIFIED_CLASS, 11]
    translations = column(entities["/world/sensor"], "Transform3D:translation")
    np.testing.assert_allclose(
        np.array(translations).reshape(3, 3), [f.sensor_pose.position for f in frames], rtol=1e-6
    )
    (strip,) = column(entities["/world/trajectory"], "LineStrips3D:strips")[0]
    np.testing.assert_allclose(np.array(strip), [f.sensor_pose.position for f in frames], rtol=1e-6)
    ((context,),) = column(entities["/world"], "AnnotationContext:context")
    named = {entry["class_id"]: entry["class_description"]["info"]["label"] for entry in context}
    assert named == {2: "road", 11: "road marking", UNCLASSIFIED_CLASS: "unclassified"}


def test_a_process_forked_while_a_recording_is_open_does_not_hold_up_its_close(tmp_path):
    # The recording is copied from a pipe into its file; a forked child holds copies of the
    # pipe's writing ends, so the end of the pipe waits for the child: the copy must not.
    recording = RerunRecording(tmp_path / "run.rrd")
    recording.add(run_frames(1)[0])
    release, hold = os.pipe()
    child = os.fork()
    if child == 0:
        os.read(release, 1)  # until the parent has closed its recording
        os._exit(0)
    try:
        recording.close()
        assert os.waitpid(child, os.WNOHANG) == (0, 0)  # still alive, pipe and all
    finally:
        os.write(hold, b"x")
        os.waitpid(child, 0)
        os.close(release)
        os.close(hold)
    assert column(read_recording(tmp_path / "run.rrd")["/world/points"], "frame") == [0]


def test_a_failed_recording_leaves_no_file(tmp_path):
    def run_failing_at_frame_0():
        with RerunRecording(tmp_path / "run.rrd") as recording:
            recording.add(ScanFrame(0, 0.0, Pose.identity(), np.zeros((2, 4), np.float32)))

    with pytest.raises(ToolsError, match="scan rows must have shape"):
        run_failing_at_frame_0()
    assert os.listdir(tmp_path) == []


def test_a_recording_without_rerun_installed_says_what_to_install(tmp_path, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "rerun", None)  # import rerun now raises ImportError
    with pytest.raises(ToolsError) as caught:
        RerunRecording(tmp_path / "run.rrd")
    assert str(caught.value) == (
        f"{tmp_path / 'run.rrd'}: writing a Rerun recording needs the rerun-sdk package "
        "(pip install korvex[viewer])"
    )
    assert os.listdir(tmp_path) == []
