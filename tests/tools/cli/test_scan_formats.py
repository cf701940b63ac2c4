"""korvex-scan writes every format, per frame and per run, with the frame names of dataset jobs."""

import os

import laspy
import numpy as np
import pytest

from korvex_tools.cli.scan import main

CITY = [
    "--city",
    "--triangles",
    "10000",
    "--seed",
    "2",
    "--sensor",
    "spin-16",
    "--frames",
    "2",
    "--no-progress",
]


def test_every_format_of_a_run_is_written_and_reads_back(tmp_path, capsys):
    out = tmp_path / "out"
    argv = [
        *CITY,
        "--format",
        "laz,pcd,semantic-kitti,rosbag",
        "--rerun",
        str(tmp_path / "run.rrd"),
        "--out",
        str(out),
    ]
    assert main(argv) == 0
    assert sorted(p.name for p in out.iterdir()) == [
        "frame_000000.laz",
        "frame_000000.pcd",
        "frame_000001.laz",
        "frame_000001.pcd",
        "labels.json",
        "rosbag2",
        "sequences",
    ]
    las = laspy.read(out / "frame_000001.laz")
    assert las.header.are_points_compressed and np.asarray(las.synthetic).all()
    # The city's labels become ASPRS classes by name: road 11, building 6; the label itself stays.
    classes = dict(zip(np.asarray(las.label).tolist(), np.asarray(las.classification).tolist()))
    assert classes[2] == 11 and classes[4] == 6
    sequence = out / "sequences" / "00"
    points = np.fromfile(sequence / "velodyne" / "000001.bin", dtype="<f4").reshape(-1, 4)
    labels = np.fromfile(sequence / "labels" / "000001.label", dtype="<u4")
    assert len(points) == len(labels) == las.header.point_count
    assert np.loadtxt(sequence / "poses.txt").shape == (2, 12)
    # SemanticKITTI points are in the sensor's frame: within the sensor's range around the origin.
    assert np.linalg.norm(points[:, :3], axis=1).max() <= 200.0
    from rosbags.rosbag2 import Reader

    with Reader(out / "rosbag2") as bag:
        assert (
            sorted(c.topic for c in bag.connections) == ["/points", "/tf"]
            and bag.message_count == 4
        )
    from rerun.chunk import RrdReader

    entities = {chunk.entity_path for chunk in RrdReader(tmp_path / "run.rrd").stream()}
    assert {"/world/points", "/world/sensor", "/world/trajectory"} <= entities
    assert "Rerun recording: " in capsys.readouterr().out


def test_a_failed_run_leaves_no_bag_and_no_recording(tmp_path, capsys):
    out = tmp_path / "out"
    (out / "rosbag2").mkdir(parents=True)  # not a bag: refused before any frame is scanned
    argv = [*CITY, "--format", "rosbag", "--rerun", str(tmp_path / "run.rrd"), "--out", str(out)]
    assert main(argv) == 1
    assert (
        capsys.readouterr().err
        == f"korvex-scan: error: {out / 'rosbag2'}: exists and is not a ROS 2 bag; "
        "not replacing it\n"
    )
    assert sorted(os.listdir(tmp_path)) == ["out"] and os.listdir(out) == ["rosbag2"]


@pytest.mark.parametrize("value", ["las,kitti", "bag"])
def test_an_unknown_format_is_named_with_the_known_ones(tmp_path, capsys, value):
    assert main([*CITY, "--format", value, "--out", str(tmp_path)]) == 1
    wrong = value.split(",")[-1]
    assert capsys.readouterr().err == (
        f"korvex-scan: error: unknown format {wrong!r} "
        "(known: ply, las, laz, pcd, npz, semantic-kitti, rosbag, none)\n"
    )


def test_label_tables_choose_the_las_classes_and_the_semantic_kitti_labels(tmp_path):
    (tmp_path / "asprs.yaml").write_text("road: 2\n4: 64\n")
    (tmp_path / "kitti.json").write_text('{"road": 40, "4": 50}')
    out = tmp_path / "out"
    argv = [
        *CITY,
        "--frames",
        "1",
        "--format",
        "las,semantic-kitti",
        "--las-classes",
        str(tmp_path / "asprs.yaml"),
        "--kitti-labels",
        str(tmp_path / "kitti.json"),
        "--out",
        str(out),
    ]
    assert main(argv) == 0
    las = laspy.read(out / "frame_000000.las")
    classes = dict(zip(np.asarray(las.label).tolist(), np.asarray(las.classification).tolist()))
    assert classes[2] == 2 and classes[4] == 64 and set(classes.values()) == {1, 2, 64}
    labels = np.fromfile(out / "sequences" / "00" / "labels" / "000000.label", dtype="<u4") & 0xFFFF
    assert set(labels.tolist()) == {0, 40, 50}


@pytest.mark.parametrize(
    "content, message",
    [
        ("[1, 2]", "a label table is a mapping of labels to numbers, not list"),
        ("rooad: 2", "'rooad' is neither a label number nor a label name (names: "),
        ("road: 300", "the value of 'road' must be a whole number 0..255, not 300"),
    ],
)
def test_a_bad_label_table_is_one_line_naming_the_file(tmp_path, capsys, content, message):
    table = tmp_path / "asprs.yaml"
    table.write_text(content)
    assert (
        main(
            [*CITY, "--format", "las", "--las-classes", str(table), "--out", str(tmp_path / "out")]
        )
        == 1
    )
    assert capsys.readouterr().err.startswith(f"korvex-scan: error: {table}: {message}")
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_the_fields_a_sensor_produces_reach_every_file(tmp_path, monkeypatch):
    import korvex_tools.cli.scan as scan_command
    from korvex_tools.sensing.scanning import ScanFrame

    original = scan_command.scan_frames

    def frames_with_fields(*args, **kwargs):
        for frame in original(*args, **kwargs):
            count = len(frame.rows)
            fields = {
                "intensity": np.full(count, 0.5, np.float32),
                "ring": np.arange(count, dtype=np.uint16) % 16,
                "reflectivity": np.zeros(count),
            }  # a field no file has a place for stays out
            with_fields = ScanFrame(frame.index, frame.time, frame.sensor_pose, frame.rows)
            object.__setattr__(with_fields, "fields", fields)
            yield with_fields

    monkeypatch.setattr(scan_command, "scan_frames", frames_with_fields)
    out = tmp_path / "out"
    assert main([*CITY, "--frames", "1", "--format", "las,semantic-kitti", "--out", str(out)]) == 0
    las = laspy.read(out / "frame_000000.las")
    assert set(np.asarray(las.intensity).tolist()) == {32768} and np.asarray(las.ring).max() == 15
    points = np.fromfile(out / "sequences" / "00" / "velodyne" / "000000.bin", dtype="<f4").reshape(
        -1, 4
    )
    assert set(points[:, 3].tolist()) == {0.5}
