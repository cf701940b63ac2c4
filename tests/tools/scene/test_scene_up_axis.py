"""Scenes the right way up: glTF turned from +Y up, --up-axis for other files, and a start inside
geometry."""

import numpy as np
import pytest

from korvex_tools import SpinningSensor, ToolsError, load_scene, scan
from korvex_tools.cli import main
from korvex_tools.geometry.poses import Pose
from korvex_tools.scene.up_axis import to_z_up, z_up_rotation
from korvex_tools.sensing.start_check import start_problem
from support.gltf_street import write_street

pytestmark = pytest.mark.quick

SENSOR = SpinningSensor.from_fov(16, (-30.0, 30.0), azimuth_resolution_deg=2.0, max_range=100.0)


@pytest.fixture(params=["gltf", "glb"])
def street(request, tmp_path):
    return write_street(tmp_path / f"street.{request.param}", glb=request.param == "glb")


def labels_around(scene, position):
    lidar = scene.make_lidar()
    rows = scan(lidar, SENSOR, Pose.from_position_yaw(position, 0.0))
    hits = ~np.isnan(rows[:, 0])
    return rows[hits], lidar


def test_a_y_up_gltf_street_is_scanned_the_right_way_up(street):
    scene = load_scene(street)
    low, high = scene.bounds()
    np.testing.assert_allclose(low, [-30, -14, -0.2], atol=1e-5)
    np.testing.assert_allclose(high, [30, 14, 10], atol=1e-5)
    rows, lidar = labels_around(scene, (0.0, 0.0, 1.8))
    assert start_problem(lidar, (0.0, 0.0, 1.8)) is None
    road = rows[rows[:, 4] == 1]
    assert len(road) > 0 and np.allclose(road[:, 2], 0.0, atol=1e-4)  # the road is level, at z = 0
    up = rows[:, 2] > 1.8
    assert set(np.unique(rows[up, 4]).tolist()) == {4}  # looking up: only the buildings' walls
    # North and south of the street are the buildings, in the project's own axes.
    north = rows[(rows[:, 1] > 7.9) & up]
    assert len(north) and {scene.object_names()[int(i)] for i in np.unique(north[:, 3])} == {
        "Building_N"
    }


def test_the_file_s_forward_becomes_y_and_the_frame_stays_right_handed():
    rotation = z_up_rotation("+y")
    np.testing.assert_array_equal(rotation @ [0, 1, 0], [0, 0, 1])
    np.testing.assert_array_equal(rotation @ [0, 0, -1], [0, 1, 0])
    for axis in ("+z", "-z", "+y", "-y", "+x", "-x"):
        turn = z_up_rotation(axis)
        assert np.isclose(np.linalg.det(turn), 1.0)
        assert (
            turn @ np.eye(3)["xyz".index(axis[1])] * (1 if axis[0] == "+" else -1) == [0, 0, 1]
        ).all()
    vertices = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert to_z_up(vertices, "+z") is vertices


@pytest.mark.parametrize("axis", ["+z", "z", "Z"])
def test_up_axis_z_reads_a_gltf_file_as_written(street, axis):
    scene = load_scene(street, up_axis=axis)
    low, high = scene.bounds()
    np.testing.assert_allclose([low[1], high[1]], [-0.2, 10], atol=1e-5)


def test_up_axis_turns_other_formats(tmp_path):
    path = tmp_path / "tower.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 5 0\nf 1 2 3\n")  # 5 m tall along +y
    assert load_scene(path).bounds()[1].tolist() == [1, 5, 0]
    assert load_scene(path, up_axis="+y").bounds()[1].tolist() == [1, 0, 5]


def test_an_unknown_up_axis_is_refused(street):
    with pytest.raises(ToolsError) as error:
        load_scene(street, up_axis="up")
    assert str(error.value) == "unknown up axis 'up' (known: +z, -z, +y, -y, +x, -x)"


def test_a_street_read_the_wrong_way_up_starts_inside_a_building(street):
    scene = load_scene(street, up_axis="+z")
    lidar = scene.make_lidar()
    low, high = scene.bounds()
    start = ((low[0] + high[0]) / 2, (low[1] + high[1]) / 2, low[2] + 1.8)
    assert start_problem(lidar, start, scene.object_names()) == (
        f"({start[0]:g}, {start[1]:g}, {start[2]:g}) is inside 'Building_N' (a closed object "
        "around it on every side)"
    )


def test_a_start_within_half_a_metre_of_geometry_is_found(street):
    lidar = load_scene(street).make_lidar()
    # 10 cm under the road's top, inside its 20 cm slab: most rays end within half a metre.
    assert start_problem(lidar, (0.0, 0.0, -0.1)).startswith(
        "80% of the rays from (0, 0, -0.1) hit within 0.5 m"
    )
    assert start_problem(lidar, (0.0, 0.0, 0.1)) is None  # 10 cm over the road is outside


@pytest.mark.parametrize("strict, status", [([], 0), (["--strict"], 1)])
def test_korvex_scan_warns_of_a_start_inside_geometry_and_fails_with_strict(
    street, tmp_path, capsys, strict, status
):
    argv = [
        str(street),
        "--up-axis",
        "z",
        "--sensor",
        "spin-16",
        "--format",
        "none",
        "--out",
        str(tmp_path),
        "--no-progress",
    ]
    assert main(argv + strict) == status
    err = capsys.readouterr().err
    kind = "error" if strict else "warning"
    assert (
        f"korvex-scan: {kind}: the sensor starts inside geometry: " in err and "'Building_N'" in err
    )
    assert "--start" in err and "--up-axis" in err


def test_korvex_scan_of_the_gltf_street_starts_outside(street, tmp_path, capsys):
    argv = [
        str(street),
        "--sensor",
        "spin-16",
        "--format",
        "none",
        "--out",
        str(tmp_path),
        "--no-progress",
        "--strict",
    ]
    assert main(argv) == 0
    assert "warning" not in capsys.readouterr().err
