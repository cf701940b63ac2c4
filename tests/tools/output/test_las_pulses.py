"""LAS/LAZ as other LAS 1.4 R15 readers take them: the coordinate system in WKT, the scan angle of
each pulse from nadir, returns numbered over the points of their pulse in firing order."""

import struct
from pathlib import Path

import laspy
import numpy as np
import pyproj
import pytest
import trimesh
import yaml

from korvex_tools import (
    BeamModel,
    Pose,
    Realism,
    Scene,
    SpinningSensor,
    ToolsError,
    scan_frame,
    write_las,
)
from korvex_tools.cli.scan import main
from korvex_tools.sensing.results import MISS_ROW

GUIDE = Path(__file__).resolve().parents[3] / "docs" / "user-guide.md"
ELEVATIONS = (-30.0, -10.0, 20.0)
# No column straight ahead or behind, where a pulse is on neither side of the heading.
AZIMUTHS = 162.5 - 25.0 * np.arange(14)


def read(path):
    """The file through laspy, a LAZ one decompressed by lazrs."""
    backend = laspy.LazBackend.Lazrs if path.suffix == ".laz" else None
    return laspy.read(path, laz_backend=backend)


def raw_vlrs(data):
    """(user id, record id, record bytes) of each VLR, read from the file's bytes."""
    (header_size,) = struct.unpack_from("<H", data, 94)
    (count,) = struct.unpack_from("<I", data, 100)
    records, offset = [], header_size
    for _ in range(count):
        user, record, length = struct.unpack_from("<2x16sHH32x", data, offset)
        offset += 54
        records.append((user.rstrip(b"\0").decode(), record, data[offset : offset + length]))
        offset += length
    return records


@pytest.mark.parametrize("suffix", ["las", "laz"])
def test_point_format_6_declares_its_local_metre_frame_in_wkt(tmp_path, suffix):
    # A reader of point formats 6-10 refused our files: the global encoding's WKT bit was clear
    # and no WKT record said what the coordinates were.
    path = tmp_path / f"scan.{suffix}"
    write_las(path, np.array([[1.0, 2.0, 3.0, 0, 1]], np.float32))
    data = path.read_bytes()
    (global_encoding,) = struct.unpack_from("<H", data, 6)
    assert data[104] & 0x3F == 6 and global_encoding & 0x10
    assert read(path).header.global_encoding.wkt
    wkt = [
        body for user, record, body in raw_vlrs(data) if (user, record) == ("LASF_Projection", 2112)
    ]
    assert len(wkt) == 1 and wkt[0].endswith(b"\0") and wkt[0].count(b"\0") == 1
    text = wkt[0][:-1].decode("utf-8")
    assert f"`{text}`" in GUIDE.read_text(encoding="utf-8")
    crs = pyproj.CRS.from_wkt(text)
    assert crs.is_engineering
    assert [(axis.direction, axis.unit_name) for axis in crs.axis_info] == [
        ("east", "metre"),
        ("north", "metre"),
        ("up", "metre"),
    ]


def closed_box(centre):
    box = trimesh.creation.box(extents=(40.0, 40.0, 40.0))
    semantics = [{"id": 0, "name": "Room", "parent": None, "class": "wall", "class_id": 3}]
    return Scene(box.vertices + centre, box.faces, np.zeros(len(box.faces), int), semantics)


@pytest.mark.parametrize("frame", ["world", "sensor"])
@pytest.mark.parametrize("yaw", [0.0, 130.0])
def test_the_scan_angle_is_the_pulses_angle_from_nadir_signed_by_its_side(tmp_path, frame, yaw):
    # The scan angle held the azimuth; LAS gives it as the pulse's angle from straight down,
    # positive on the right of the heading (counter-clockwise seen from behind the sensor).
    centre = np.array([12.0, -7.0, 3.0])
    sensor = SpinningSensor(
        elevations_deg=ELEVATIONS,
        horizontal_fov_deg=325.0,
        azimuth_resolution_deg=25.0,
        realism=Realism(fields=("ring", "azimuth")),
    )
    scanned = scan_frame(
        closed_box(centre).make_lidar(), sensor, Pose.from_position_yaw(centre, yaw), frame
    )
    path = tmp_path / "scan.las"
    pose = scanned.sensor_pose if frame == "world" else None
    count = write_las(path, scanned.rows, scanned.fields, sensor_pose=pose)
    las = read(path)
    assert count == len(las.points) == len(ELEVATIONS) * len(AZIMUTHS)
    azimuth = np.asarray(las.azimuth)
    assert las.point_format.dimension_by_name("azimuth").dtype == np.float32
    assert sorted(azimuth.tolist()) == sorted(np.repeat(AZIMUTHS, len(ELEVATIONS)).tolist())
    elevation = np.array(ELEVATIONS)[np.asarray(las.ring)]
    expected = np.where(azimuth > 0.0, -1.0, 1.0) * (90.0 + elevation)
    np.testing.assert_allclose(np.asarray(las.scan_angle) * 0.006, expected, atol=0.006)


def poles_and_wall(offset=(0.0, 0.0, 0.0)):
    """A pole 5 m ahead on the left of the +x axis, one 10 m ahead on its right leaving a gap
    at the axis, and a wall at 20 m: a beam along +x has three returns, its neighbours one."""
    vertices = np.array(
        [
            [5, 0, -5],
            [5, 0.5, -5],
            [5, 0.5, 5],
            [5, 0, 5],
            [10, -1, -5],
            [10, -0.08, -5],
            [10, -0.08, 5],
            [10, -1, 5],
            [20, -50, -50],
            [20, 50, -50],
            [20, 50, 50],
            [20, -50, 50],
        ]
    ) + np.asarray(offset)
    indices = [[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7], [8, 9, 10], [8, 10, 11]]
    semantics = [
        {"id": 0, "name": "Near", "parent": None, "class": "pole", "class_id": 7},
        {"id": 1, "name": "Far", "parent": None, "class": "pole", "class_id": 8},
        {"id": 2, "name": "Wall", "parent": None, "class": "wall", "class_id": 3},
    ]
    return Scene(vertices, indices, [0, 0, 1, 1, 2, 2], semantics)


def three_beams(mode):
    beam = BeamModel(divergence=2.0, samples=61, mode=mode, max_returns=2)
    return SpinningSensor(
        elevations_deg=(0.0,),
        horizontal_fov_deg=20.0,
        azimuth_resolution_deg=10.0,
        realism=Realism(beam=beam, fields=("time",)),
    )


@pytest.mark.parametrize(
    "mode, labels, numbers, counts",
    [
        # The middle beam's returns 1 and 2 of its three: the file holds two, one after the other.
        ("all", [3, 7, 8, 3], [1, 1, 2, 1], [1, 2, 2, 1]),
        ("first", [3, 7, 3], [1, 1, 1], [1, 1, 1]),
        ("last", [3, 3, 3], [1, 1, 1], [1, 1, 1]),
    ],
)
@pytest.mark.parametrize("suffix", ["las", "laz"])
def test_returns_are_numbered_over_the_points_their_pulse_has_in_the_file(
    tmp_path, suffix, mode, labels, numbers, counts
):
    # The number of returns was the beam's (three here) where the file held two of them or one,
    # and a pulse's second return came after every other pulse's first: a filter for last returns
    # found none of the middle beam, and GPS time went back.
    scanned = scan_frame(poles_and_wall().make_lidar(), three_beams(mode), time=50.0)
    path = tmp_path / f"scan.{suffix}"
    write_las(path, scanned.rows, scanned.fields, time=50.0, pulses=scanned.pulses)
    las = read(path)
    assert np.asarray(las.label).tolist() == labels
    assert np.asarray(las.return_number).tolist() == numbers
    assert np.asarray(las.number_of_returns).tolist() == counts
    gps_time = np.asarray(las.gps_time)
    assert (np.diff(gps_time) >= 0).all() and len(np.unique(gps_time)) == 3
    last = np.asarray(las.return_number) == np.asarray(las.number_of_returns)
    assert np.asarray(las.label)[last].tolist() == [labels[0], labels[-2], labels[-1]]
    assert list(las.header.number_of_points_by_return[:3]) == [3, len(labels) - 3, 0]


def run_files(tmp_path, frame):
    """A korvex-scan run of the three beams over the poles, all placed 100 m out, as an OBJ."""
    offset = (100.0, 50.0, 2.0)
    scene = tmp_path / "poles.obj"
    poles = poles_and_wall(offset)
    trimesh.Trimesh(poles.vertices, poles.indices, process=False).export(scene)
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(
        yaml.safe_dump(
            {
                "type": "spinning",
                "elevations": [0.0],
                "horizontal_fov": 20.0,
                "azimuth_resolution": 10.0,
                "beam": {"divergence": 2.0, "samples": 61, "mode": "all", "max_returns": 2},
                "fields": ["time", "azimuth"],
            }
        )
    )
    out = tmp_path / "out"
    arguments = [str(scene), "--sensor", str(sensor), "--trajectory", "static"]
    arguments += ["--start", *map(str, offset), "--frame", frame, "--format", "las"]
    assert main([*arguments, "--out", str(out), "--no-progress"]) == 0
    return read(out / "frame_000000.las")


@pytest.mark.parametrize("frame", ["world", "sensor"])
def test_korvex_scan_writes_each_pulses_returns_and_angles_from_the_sensor(tmp_path, frame):
    las = run_files(tmp_path, frame)
    assert np.asarray(las.return_number).tolist() == [1, 1, 2, 1]
    assert np.asarray(las.number_of_returns).tolist() == [1, 2, 2, 1]
    # Level pulses: 90 degrees from nadir, on the left (azimuth 10) negative.
    assert np.asarray(las.azimuth).tolist() == [10.0, 0.0, 0.0, -10.0]
    np.testing.assert_allclose(
        np.abs(np.asarray(las.scan_angle)) * 0.006, [90.0, 90.0, 90.0, 90.0], atol=0.006
    )
    assert np.asarray(las.scan_angle)[0] < 0 < np.asarray(las.scan_angle)[-1]


def test_a_frame_with_every_return_needs_rows_in_whole_blocks_of_its_pulses(tmp_path):
    hit = np.array([[1.0, 0.0, 0.0, 0, 1]], np.float32)
    # Pulse 0's first return is lost, its second kept: the second is its only return, 1 of 1.
    rows = np.concatenate([MISS_ROW[None], hit, hit * 2, hit * 3])
    path = tmp_path / "scan.las"
    assert write_las(path, rows, pulses=2) == 3
    las = read(path)
    assert np.asarray(las.x).tolist() == [2.0, 1.0, 3.0]
    assert np.asarray(las.return_number).tolist() == [1, 1, 2]
    assert np.asarray(las.number_of_returns).tolist() == [1, 2, 2]
    with pytest.raises(ToolsError) as caught:
        write_las(path, rows, pulses=3)
    assert str(caught.value) == f"{path}: 4 rows are not whole blocks of 3 pulses, one row each"


@pytest.mark.parametrize("pulses", [0, -2, 1.5, True])
def test_a_number_of_pulses_that_is_not_a_count_is_refused(tmp_path, pulses):
    path = tmp_path / "scan.las"
    with pytest.raises(ToolsError) as caught:
        write_las(path, np.zeros((2, 5), np.float32), pulses=pulses)
    assert str(caught.value) == (
        f"{path}: the number of pulses must be a whole number 1 or more, not {pulses!r}"
    )
    assert not path.exists()


def test_a_pulse_of_more_returns_than_las_numbers_is_refused(tmp_path):
    path = tmp_path / "scan.las"
    rows = np.tile(np.array([[1.0, 0.0, 0.0, 0, 1]], np.float32), (16, 1))
    with pytest.raises(ToolsError) as caught:
        write_las(path, rows, pulses=1)
    assert str(caught.value) == (
        f"{path}: a pulse has 16 returns, more than the 15 that a LAS point can number; "
        "write another point cloud format"
    )
    assert not path.exists()
