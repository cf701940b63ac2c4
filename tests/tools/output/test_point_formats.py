"""LAS/LAZ, PCD, PLY and SemanticKITTI files with per-point fields, each read back independently."""

import os

import laspy
import numpy as np
import plyfile
import pytest

from korvex_tools import Pose, ToolsError
from korvex_tools.output.las import asprs_classes, write_las
from korvex_tools.output.pcd import write_pcd
from korvex_tools.output.ply import write_ply
from korvex_tools.output.semantic_kitti import SemanticKittiWriter, write_scan
from korvex_tools.sensing.results import MISS_ROW
from korvex_tools.sensing.scanning import ScanFrame
from support.point_files import read_pcd

pytestmark = pytest.mark.quick

# Three hits around one miss: object ids up to the largest a float32 row holds as an integer.
HITS = np.array(
    [[1.25, -2.5, 0.125, 0, 2], [10.5, 20.25, 3.0, 7, -1], [-5.5, 6.75, -0.5, 16_777_216, 11]],
    dtype=np.float32,
)
ROWS = np.concatenate([HITS[:1], MISS_ROW[None], HITS[1:]])
# Field values on the miss row are never written; a recognisable value shows if they were.
FIELDS = {
    "intensity": np.array([0.0, 9.0, 0.5, 1.0], np.float32),
    "ring": np.array([0, 99, 5, 31], np.uint16),
    "time": np.array([0.001, 9.0, 0.002, 0.05], np.float64),
    "azimuth": np.array([90.0, 9.0, -45.0, 270.0], np.float32),
    "range": np.array([2.8, 9.0, 23.0, 8.7], np.float32),
    "return_number": np.array([1, 9, 2, 1], np.uint8),
    "num_returns": np.array([2, 9, 2, 1], np.uint8),
    "instance": np.array([-1, 9, 7, 40], np.int64),
}


def kept(name):
    return np.delete(FIELDS[name], 1)


@pytest.mark.parametrize("suffix", ["las", "laz"])
def test_las_and_laz_carry_returns_times_intensity_angles_and_extra_dimensions(tmp_path, suffix):
    path = tmp_path / f"scan.{suffix}"
    # Two pulses in two blocks of rows: the first has returns in both, the second in the second.
    written = write_las(path, ROWS, FIELDS, time=100.0, classification={2: 11, 11: 6}, pulses=2)
    assert written == 3
    raw = path.read_bytes()
    # The point data format byte of the header has bit 7 set when the points are compressed.
    assert (
        raw[:4] == b"LASF" and bool(raw[104] & 0x80) == (suffix == "laz") and raw[104] & 0x3F == 6
    )
    las = laspy.read(path)
    assert str(las.header.version) == "1.4"
    np.testing.assert_allclose(np.c_[las.x, las.y, las.z], HITS[:, :3], atol=0.0006)
    assert list(las.return_number) == [1, 2, 1] and list(las.number_of_returns) == [2, 2, 1]
    assert list(las.header.number_of_points_by_return[:3]) == [2, 1, 0]
    assert np.asarray(las.synthetic).all()
    np.testing.assert_allclose(las.gps_time, 100.0 + kept("time"))
    assert las.intensity.tolist() == [0, 32768, 65535]
    assert np.asarray(las.azimuth).tolist() == kept("azimuth").tolist()
    assert las.classification.tolist() == [11, 1, 6]
    assert las.object.tolist() == [0, 7, 16_777_216] and las.label.tolist() == [2, -1, 11]
    assert las.ring.tolist() == [0, 5, 31] and las.instance.tolist() == [-1, 7, 40]
    assert [d.name for d in las.point_format.extra_dimensions] == [
        "object",
        "label",
        "ring",
        "azimuth",
        "instance",
    ]


def test_las_without_fields_gives_first_of_one_return_and_raw_labels(tmp_path):
    path = tmp_path / "scan.las"
    write_las(path, ROWS)
    las = laspy.read(path)
    assert list(las.return_number) == list(las.number_of_returns) == [1, 1, 1]
    assert list(las.header.number_of_points_by_return[:2]) == [3, 0]
    assert np.asarray(las.synthetic).all() and las.gps_time.tolist() == [0.0, 0.0, 0.0]
    assert las.classification.tolist() == [2, 0, 11]
    assert {d.name for d in las.point_format.extra_dimensions} == {"object", "label"}


@pytest.mark.parametrize(
    "name, compress, message",
    [
        (
            "scan.laz",
            False,
            "a .laz file holds compressed points; name it .las to write them uncompressed",
        ),
        ("scan.las", True, "compressed points go in a .laz file, not a .las one"),
    ],
)
def test_las_refuses_a_name_that_contradicts_the_compression(tmp_path, name, compress, message):
    with pytest.raises(ToolsError) as caught:
        write_las(tmp_path / name, ROWS, compress=compress)
    assert str(caught.value) == f"{tmp_path / name}: {message}"
    assert os.listdir(tmp_path) == []


def test_laz_without_a_compressor_fails_clearly_and_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.setattr(laspy.LazBackend, "detect_available", staticmethod(lambda: ()))
    with pytest.raises(ToolsError) as caught:
        write_las(tmp_path / "scan.laz", ROWS)
    assert (
        str(caught.value)
        == f"{tmp_path / 'scan.laz'}: writing LAZ needs the lazrs package (pip install lazrs)"
    )
    assert os.listdir(tmp_path) == []


def test_asprs_classes_by_name_and_bad_classification_values(tmp_path):
    names = {1: "ground", 2: "Road", 4: "building", 6: "car", 9: "vegetation", -1: "unclassified"}
    assert asprs_classes(names) == {1: 2, 2: 11, 4: 6, 6: 1, 9: 5, -1: 1}
    with pytest.raises(ToolsError) as caught:
        write_las(tmp_path / "x.las", ROWS, classification={2: 300})
    assert (
        str(caught.value)
        == f"{tmp_path / 'x.las'}: the classification of label 2 must be a whole number 0..255, "
        "not 300"
    )


@pytest.mark.parametrize("binary", [True, False])
def test_pcd_holds_fields_uint32_labels_and_the_viewpoint(tmp_path, binary):
    path = tmp_path / "scan.pcd"
    pose = Pose.from_position_yaw([1.0, 2.0, 3.0], 90.0)
    assert write_pcd(path, ROWS, binary, FIELDS, sensor_pose=pose) == 3
    header, data = read_pcd(path)
    assert " ".join(header.fields) == (
        "x y z intensity ring time azimuth range return_number num_returns object label instance"
    )
    assert "".join(header.type) == "FFFFUFFFUUUUI" and header.size == (
        4,
        4,
        4,
        4,
        2,
        8,
        4,
        4,
        1,
        1,
        4,
        4,
        4,
    )
    np.testing.assert_allclose(header.viewpoint, [1, 2, 3, np.sqrt(0.5), 0, 0, np.sqrt(0.5)])
    assert header.width == header.points == 3 and header.data.value == (
        "binary" if binary else "ascii"
    )
    np.testing.assert_array_equal(np.c_[data["x"], data["y"], data["z"]], HITS[:, :3])
    assert data["label"].tolist() == [2, 2**32 - 1, 11] and data["object"].tolist() == [
        0,
        7,
        16_777_216,
    ]
    for name in (
        "intensity",
        "ring",
        "time",
        "azimuth",
        "range",
        "return_number",
        "num_returns",
        "instance",
    ):
        np.testing.assert_allclose(data[name], kept(name), rtol=1e-7, err_msg=name)


def test_pcd_viewpoint_is_the_identity_without_a_pose(tmp_path):
    write_pcd(tmp_path / "scan.pcd", ROWS)
    header, _ = read_pcd(tmp_path / "scan.pcd")
    assert header.fields == ("x", "y", "z", "object", "label")
    assert header.viewpoint == (0, 0, 0, 1, 0, 0, 0)


def test_ply_holds_the_same_fields(tmp_path):
    path = tmp_path / "scan.ply"
    assert write_ply(path, ROWS, FIELDS) == 3
    vertex = plyfile.PlyData.read(str(path))["vertex"]
    assert [(p.name, p.val_dtype) for p in vertex.properties] == [
        ("x", "f4"),
        ("y", "f4"),
        ("z", "f4"),
        ("intensity", "f4"),
        ("ring", "i4"),
        ("time", "f8"),
        ("azimuth", "f4"),
        ("range", "f4"),
        ("return_number", "u1"),
        ("num_returns", "u1"),
        ("object", "f8"),
        ("label", "i4"),
        ("instance", "i4"),
    ]
    assert vertex["label"].tolist() == [2, -1, 11] and vertex["object"].tolist() == [
        0,
        7,
        16_777_216,
    ]
    for name in FIELDS:
        np.testing.assert_array_equal(
            vertex[name], kept(name).astype(vertex[name].dtype), err_msg=name
        )


@pytest.mark.parametrize(
    "fields, message",
    [
        (
            {"intensty": np.zeros(4)},
            "unknown per-point field 'intensty' (known: intensity, ring, time, azimuth, range, "
            "return_number, num_returns, instance)",
        ),
        (
            {"ring": np.zeros(3)},
            "the per-point field 'ring' needs 4 values, one per row, not shape (3,)",
        ),
    ],
)
def test_fields_with_unknown_names_or_lengths_are_refused(tmp_path, fields, message):
    for write in (write_ply, write_pcd, write_las):
        with pytest.raises(ToolsError) as caught:
            write(tmp_path / "scan.x", ROWS, fields=fields)
        assert str(caught.value) == message
    assert os.listdir(tmp_path) == []


def test_an_object_id_a_uint32_field_cannot_hold_is_refused_naming_the_file(tmp_path):
    rows = np.array([[0, 0, 0, 0, 1]], np.float32)
    with pytest.raises(ToolsError) as caught:
        write_ply(tmp_path / "x.ply", rows, {"instance": np.array([2**40])})
    assert (
        str(caught.value)
        == f"{tmp_path / 'x.ply'}: instance id {2**40} does not fit the file's int32 field"
    )


# SemanticKITTI, read as its layout describes: flat little-endian float32 and uint32 arrays, text.


def read_kitti_frame(folder, index):
    """(N, 4) x y z intensity, then the (N,) semantic labels and instances of frame ``index``."""
    scan = np.fromfile(folder / "velodyne" / f"{index:06d}.bin", dtype="<f4").reshape(-1, 4)
    raw = np.fromfile(folder / "labels" / f"{index:06d}.label", dtype="<u4")
    assert len(raw) == len(scan)
    return scan, raw & 0xFFFF, raw >> 16


def read_kitti_sequence(folder, frames):
    poses = np.loadtxt(folder / "poses.txt", ndmin=2).reshape(-1, 3, 4)
    times = np.loadtxt(folder / "times.txt", ndmin=1)
    calib = {}
    for line in (folder / "calib.txt").read_text().splitlines():
        key, _, values = line.partition(":")
        calib[key] = np.array(values.split(), dtype=float).reshape(3, 4)
    return [read_kitti_frame(folder, i) for i in range(frames)], poses, times, calib


def kitti_frames():
    poses = [
        Pose.from_position_yaw([10.0, 5.0, 1.8], 30.0),
        Pose.from_position_yaw([12.0, 6.0, 1.8], 45.0),
    ]
    rows = ROWS.copy()
    rows[:, 3] = [0, np.nan, 7, 40]
    frames = []
    for index, pose in enumerate(poses):
        world = rows.copy()
        hits = ~np.isnan(world[:, 0])
        world[hits, :3] = pose.apply_to_points(rows[hits, :3])
        frames.append(ScanFrame(index, 0.1 * index, pose, world))
    return poses, rows, frames


def test_semantic_kitti_sequence_reads_back_in_the_sensor_frame_with_relative_poses(tmp_path):
    poses, _, frames = kitti_frames()
    # korvex's own numbers, and every point's instance: the default labels are SemanticKITTI's
    # (test_semantic_kitti_labels.py).
    with SemanticKittiWriter(tmp_path / "00", label_map="korvex") as writer:
        assert [writer.add(frame) for frame in frames] == [3, 3]
    scans, read_poses, times, calib = read_kitti_sequence(tmp_path / "00", 2)
    for scan, semantic, instance in scans:
        np.testing.assert_allclose(scan[:, :3], HITS[:, :3], atol=1e-5)
        assert scan[:, 3].tolist() == [0.0, 0.0, 0.0]
        assert semantic.tolist() == [2, 0, 11] and instance.tolist() == [1, 8, 41]
    np.testing.assert_allclose(read_poses[0], np.eye(4)[:3], atol=1e-12)
    np.testing.assert_allclose(read_poses[1], (poses[0].inverse() @ poses[1]).matrix[:3], atol=1e-9)
    np.testing.assert_allclose(times, [0.0, 0.1])
    assert sorted(calib) == ["P0", "P1", "P2", "P3", "Tr"] and all(
        (m == np.eye(4)[:3]).all() for m in calib.values()
    )


def test_semantic_kitti_takes_intensity_instances_and_a_label_map(tmp_path):
    poses, sensor_rows, _ = kitti_frames()
    fields = {"intensity": FIELDS["intensity"], "instance": FIELDS["instance"]}
    assert (
        write_scan(tmp_path, 0, sensor_rows, poses[0], fields, "sensor", label_map={2: 40, 11: 10})
        == 3
    )
    scan, semantic, instance = read_kitti_frame(tmp_path, 0)
    np.testing.assert_array_equal(scan[:, :3], HITS[:, :3])
    assert scan[:, 3].tolist() == [0.0, 0.5, 1.0]
    # Through a table only things (10, car) keep their instance; road (40) and unlabeled (0) are
    # stuff, with instance 0 (the map once sent label 11 to 60, lane-marking, which is stuff too).
    assert semantic.tolist() == [40, 0, 10] and instance.tolist() == [0, 0, 41]


@pytest.mark.parametrize(
    "label, instance, label_map, message",
    [
        (
            70000,
            0,
            None,
            "label 70000 does not fit the 16 bits of a SemanticKITTI label; give a label map",
        ),
        (
            -5,
            0,
            None,
            "label -5 does not fit the 16 bits of a SemanticKITTI label; give a label map",
        ),
        (3, 0, {3: 70000}, "a SemanticKITTI label must lie in 0..65535, not 70000"),
        (3, 65535, None, "object id 65535 does not fit the 16 bits of a SemanticKITTI instance"),
    ],
)
def test_semantic_kitti_refuses_values_its_16_bits_cannot_hold(
    tmp_path, label, instance, label_map, message
):
    rows = np.array([[1, 2, 3, instance, label]], np.float32)
    with pytest.raises(ToolsError) as caught:
        # None: korvex's own numbers, whose range these cases cross.
        write_scan(tmp_path, 0, rows, Pose.identity(), label_map=label_map)
    assert str(caught.value) == f"{tmp_path / 'labels' / '000000.label'}: {message}"
    assert not (tmp_path / "velodyne").exists()


def test_semantic_kitti_frames_come_in_order_and_a_failed_run_leaves_the_earlier_sequence(
    tmp_path,
):
    _, _, frames = kitti_frames()
    with SemanticKittiWriter(tmp_path / "00") as writer:
        writer.add(frames[0])
        writer.add(frames[1])
    earlier = {p.relative_to(tmp_path): p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}

    def run_adding_frame_0_twice():
        with SemanticKittiWriter(tmp_path / "00") as writer:
            writer.add(frames[0])
            writer.add(frames[0])

    with pytest.raises(ToolsError) as caught:
        run_adding_frame_0_twice()
    assert str(caught.value) == f"{tmp_path / '00'}: frame 0 comes out of order (expected frame 1)"
    assert os.listdir(tmp_path) == ["00"]
    assert {
        p.relative_to(tmp_path): p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()
    } == earlier


def test_a_shorter_sequence_replaces_a_longer_one_whole_and_anything_else_is_kept(tmp_path):
    _, _, frames = kitti_frames()
    with SemanticKittiWriter(tmp_path / "00") as writer:
        writer.add(frames[0])
        writer.add(frames[1])
    with SemanticKittiWriter(tmp_path / "00") as writer:
        writer.add(frames[0])
    assert sorted(os.listdir(tmp_path / "00" / "velodyne")) == ["000000.bin"]
    assert len((tmp_path / "00" / "poses.txt").read_text().splitlines()) == 1
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "todo.txt").write_text("mine")
    with pytest.raises(ToolsError) as caught:
        SemanticKittiWriter(tmp_path / "notes")
    assert str(caught.value) == (
        f"{tmp_path / 'notes'}: exists and is not a SemanticKITTI sequence; not replacing it"
    )
    assert sorted(os.listdir(tmp_path)) == ["00", "notes"]
