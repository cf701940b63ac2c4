"""korvex-scan's ROS 2 bag as a LiDAR pipeline plays it: stamps from --start-time, points in the
frame of --frame with the /tf pose that links it to map, intensity scaled by
--bag-intensity-scale, and the storage and metadata version asked for, all read back by rosbags."""

import sqlite3
import time

import numpy as np
import pytest
import yaml
from rosbags.rosbag2 import Reader

from korvex_tools.cli.scan import main
from support.bags import bag_messages, cloud_records

FRAMES = 3
FRAME_NS = 100_000_000  # spin-16 turns at 10 Hz


@pytest.fixture
def scan(tmp_path):
    """korvex-scan of the city into a folder of its own, with ``extra`` arguments; returns the
    bag's folder."""
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(
        yaml.safe_dump(
            {"preset": "spin-16", "azimuth_resolution": 3.0, "intensity": {"default": 0.5}}
        )
    )
    runs = iter(range(100))

    def run(*extra):
        out = tmp_path / f"out{next(runs)}"
        argv = [
            *("--city", "--triangles", "10000", "--seed", "2", "--sensor", str(sensor)),
            *("--frames", str(FRAMES), "--format", "rosbag", "--no-progress", "--out", str(out)),
            *extra,
        ]
        assert main(argv) == 0
        return out / "rosbag2"

    return run


def stamp_ns(header):
    return header.stamp.sec * 10**9 + header.stamp.nanosec


def metadata(bag):
    return yaml.safe_load((bag / "metadata.yaml").read_text())["rosbag2_bagfile_information"]


@pytest.mark.parametrize(
    "start, start_ns",
    [
        ([], 0),
        (["--start-time", "1700000000.123456789"], 1_700_000_000_123_456_789),
        (["--start-time", "now"], None),
    ],
    ids=["default", "epoch", "now"],
)
def test_every_stamp_of_the_bag_starts_at_the_start_time(scan, start, start_ns):
    before = time.time_ns()
    bag = scan(*start)
    after = time.time_ns()
    read = bag_messages(bag)
    first = read[0][1]
    if start_ns is None:
        assert before <= first <= after
    else:
        assert first == start_ns
    expected = [first + i * FRAME_NS for i in range(FRAMES)]
    for topic in ("/points", "/tf"):
        assert [stamp for name, stamp, _ in read if name == topic] == expected
    assert [stamp_ns(m.header) for name, _, m in read if name == "/points"] == expected
    assert [stamp_ns(m.transforms[0].header) for name, _, m in read if name == "/tf"] == expected
    information = metadata(bag)
    assert information["starting_time"]["nanoseconds_since_epoch"] == first
    assert information["duration"]["nanoseconds"] == (FRAMES - 1) * FRAME_NS


def test_the_points_are_in_the_frame_asked_for_and_the_tf_places_them_in_map(scan):
    by_frame = {}
    for frame in ("world", "sensor"):
        read = bag_messages(scan("--frame", frame))
        clouds = [m for name, _, m in read if name == "/points"]
        transforms = [m.transforms for name, _, m in read if name == "/tf"]
        assert all(len(t) == 1 for t in transforms)
        assert {(t[0].header.frame_id, t[0].child_frame_id) for t in transforms} == {
            ("map", "lidar")
        }
        by_frame[frame] = clouds, [pose_of(t[0].transform) for t in transforms]
    (world, world_tf), (sensor, sensor_tf) = by_frame["world"], by_frame["sensor"]
    assert {c.header.frame_id for c in world} == {"map"}
    assert {c.header.frame_id for c in sensor} == {"lidar"}
    assert world_tf == sensor_tf
    assert len({translation for translation, _ in sensor_tf}) == FRAMES  # the platform moves
    # The /tf pose takes each sensor-frame point to the world point of the same ray.
    for world_cloud, sensor_cloud, (translation, quaternion) in zip(world, sensor, sensor_tf):
        w, s = cloud_records(world_cloud), cloud_records(sensor_cloud)
        local = np.c_[s["x"], s["y"], s["z"]].astype(np.float64)
        placed = local @ quaternion_matrix(*quaternion).T + translation
        np.testing.assert_allclose(placed, np.c_[w["x"], w["y"], w["z"]], atol=1e-3)
        assert (w["label"] == s["label"]).all() and len(w) > 100


def pose_of(transform):
    """A geometry_msgs/msg/Transform as (translation, quaternion w, x, y, z)."""
    t, q = transform.translation, transform.rotation
    return (t.x, t.y, t.z), (q.w, q.x, q.y, q.z)


def quaternion_matrix(w, x, y, z):
    return np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    )


def test_the_intensity_scale_gives_the_0_255_of_spinning_sensor_drivers_in_float32(scan):
    plain = [m for name, _, m in bag_messages(scan()) if name == "/points"]
    scaled = [
        m for name, _, m in bag_messages(scan("--bag-intensity-scale", "255")) if name == "/points"
    ]
    for one, other in zip(plain, scaled):
        (field,) = [f for f in other.fields if f.name == "intensity"]
        assert field.datatype == 7 and field.count == 1  # float32, as before
        before, after = cloud_records(one)["intensity"], cloud_records(other)["intensity"]
        assert before.max() <= 1.0 and 1.0 < after.max() <= 255.0
        np.testing.assert_array_equal(after, before * np.float32(255))


MCAP_MAGIC = b"\x89MCAP0\r\n"
SQLITE_MAGIC = b"SQLite format 3\x00"


@pytest.mark.parametrize(
    "storage, version, suffix, magic",
    [
        ("sqlite3", "8", ".db3", SQLITE_MAGIC),
        ("sqlite3", "5", ".db3", SQLITE_MAGIC),
        ("mcap", "8", ".mcap", MCAP_MAGIC),
        ("mcap", "5", ".mcap", MCAP_MAGIC),
    ],
)
def test_a_bag_in_each_storage_and_metadata_version_holds_the_same_messages(
    scan, storage, version, suffix, magic
):
    reference = scan()
    bag = scan("--bag-storage", storage, "--bag-version", version)
    information = metadata(bag)
    assert information["version"] == int(version)
    assert information["storage_identifier"] == storage
    (name,) = information["relative_file_paths"]
    assert name == f"rosbag2{suffix}" and (bag / name).read_bytes()[: len(magic)] == magic
    newer = {"custom_data", "ros_distro"} & information.keys()
    hashes = [
        "type_description_hash" in t["topic_metadata"]
        for t in information["topics_with_message_count"]
    ]
    if version == "5":
        assert newer == set() and hashes == [False, False]
    else:
        assert newer == {"custom_data", "ros_distro"} and hashes == [True, True]
    if storage == "sqlite3":
        with sqlite3.connect(bag / name) as database:
            ((kept,),) = database.execute("SELECT metadata_version FROM metadata").fetchall()
        assert kept == int(version)
    with Reader(bag) as reader, Reader(reference) as expected:
        assert reader.message_count == 2 * FRAMES
        assert [(c.topic, stamp, bytes(raw)) for c, stamp, raw in reader.messages()] == [
            (c.topic, stamp, bytes(raw)) for c, stamp, raw in expected.messages()
        ]


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (
            ["--start-time", "soon"],
            2,
            "argument --start-time: seconds since the epoch or now, not 'soon'",
        ),
        (
            ["--start-time", "-1"],
            1,
            "the bag's start time is seconds since the epoch from 0 to 2147483647, not -1",
        ),
        (
            ["--start-time", "3e9"],
            1,
            "the bag's start time is seconds since the epoch from 0 to 2147483647, not 3000000000",
        ),
        (
            ["--bag-intensity-scale", "0"],
            1,
            "the bag's intensity scale must be above 0, not 0.0",
        ),
        (
            ["--bag-storage", "zip"],
            2,
            "argument --bag-storage: invalid choice: 'zip' (choose from 'sqlite3', 'mcap')",
        ),
        (
            ["--bag-version", "9"],
            2,
            "argument --bag-version: invalid choice: 9 (choose from 8, 5)",
        ),
    ],
    ids=["not-a-time", "before-1970", "past-2038", "zero-scale", "storage", "version"],
)
@pytest.mark.parametrize("command", [[], ["dataset"]], ids=["scan", "dataset"])
def test_bag_options_out_of_range_are_refused_before_the_scan(
    tmp_path, capsys, command, arguments, status, message
):
    out = tmp_path / "out"
    argv = [*command, "--city", "--format", "rosbag", "--out", str(out), *arguments]
    if status == 2:
        with pytest.raises(SystemExit) as exit_status:
            main(argv)
        assert exit_status.value.code == 2
    else:
        assert main(argv) == 1
    prog = " ".join(["korvex-scan", *command])
    assert capsys.readouterr().err.splitlines()[-1] == f"{prog}: error: {message}"
    assert not out.exists()
