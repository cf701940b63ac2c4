"""The hit-details scan of korvex_tools._details: the rows and counters of scan_with_info, plus each
hit's distance, triangle, normal and integer ids."""

import numpy as np
import pytest

import korvex
from korvex_tools import Pose, generate_city, preset
from korvex_tools._details import scan_details, scan_posed
from support.meshes import QUIET_NAN_BITS, build, cast_one_by_one, cpu_affinity, wall_mesh

pytestmark = pytest.mark.quick

UP = [0, 0, 1]


@pytest.fixture(scope="module")
def city():
    return generate_city(20_000, seed=3)


def city_rays(city):
    """A spinning frame from the city's start plus random rays, some of which cannot be cast."""
    origins, dirs = preset("spin-32").rays(Pose.from_position_yaw(city.start, 0.0))
    rng = np.random.default_rng(4)
    count = 3000
    random_origins = rng.uniform(-60, 60, (count, 3)).astype(np.float32)
    random_origins[:, 2] = rng.uniform(0.5, 30, count)
    random_dirs = rng.normal(size=(count, 3)).astype(np.float32)
    random_origins[:5] = [np.nan, 0, 0]
    random_dirs[5:10] = [1e30, 0, 0]
    return np.concatenate([origins, random_origins]), np.concatenate([dirs, random_dirs])


@pytest.mark.parametrize("threads", [1, 4])
def test_rows_and_counters_are_those_of_scan_with_info(city, threads):
    with cpu_affinity(threads):
        lidar = city.make_lidar()
    origins, dirs = city_rays(city)
    expected = lidar.scan_with_info(origins, dirs)
    expected_stats = lidar.get_and_reset_stats()
    details = scan_details(lidar, origins, dirs)
    assert details["rows"].view(np.uint32).tobytes() == expected.view(np.uint32).tobytes()
    assert lidar.get_and_reset_stats() == expected_stats
    assert expected_stats["total_hits"] > 1000
    hits = ~np.isnan(expected[:, 0])
    np.testing.assert_array_equal(details["object"][hits], expected[hits, 3].astype(np.int32))
    np.testing.assert_array_equal(details["label"][hits], expected[hits, 4].astype(np.int32))
    np.testing.assert_array_equal(details["triangle"] >= 0, hits)
    # Each hit's object is that of the triangle it reports.
    np.testing.assert_array_equal(city.prim_obj_ids[details["triangle"][hits]], details["object"][hits])


def test_distance_is_the_ray_parameter_of_the_hit_point(city):
    lidar = city.make_lidar()
    origins, dirs = city_rays(city)
    details = scan_details(lidar, origins, dirs)
    hits = details["triangle"] >= 0
    t = details["distance"][hits, None]
    # Rebuilt as the scan builds it, in float32 and without a fused multiply-add.
    rebuilt = (t * dirs[hits]).astype(np.float32) + origins[hits]
    assert rebuilt.view(np.uint32).tobytes() == details["rows"][hits, :3].view(np.uint32).tobytes()


def test_normals_are_unit_face_the_ray_and_are_the_triangles(city):
    lidar = city.make_lidar()
    origins, dirs = city_rays(city)
    details = scan_details(lidar, origins, dirs)
    hits = details["triangle"] >= 0
    normals = details["normal"][hits]
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-6)
    assert np.all(np.einsum("ij,ij->i", normals, dirs[hits]) <= 0)
    corners = city.vertices[city.indices[details["triangle"][hits]]].astype(np.float64)
    faces = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    faces /= np.linalg.norm(faces, axis=1, keepdims=True)
    np.testing.assert_allclose(np.abs(np.einsum("ij,ij->i", faces, normals)), 1.0, atol=1e-5)


@pytest.mark.parametrize("z0, expected_normal", [(0.0, [0, 0, -1]), (10.0, [0, 0, 1])])
def test_a_wall_seen_from_either_side_faces_the_viewer(z0, expected_normal):
    lidar = build(*wall_mesh(z=5.0))
    direction = [0, 0, 1] if z0 < 5 else [0, 0, -1]
    details = scan_details(lidar, np.array([[1, 2, z0]], np.float32), np.array([direction], np.float32))
    np.testing.assert_array_equal(details["normal"][0], np.array(expected_normal, np.float32))
    assert details["distance"][0] == 5.0
    assert details["triangle"][0] == 0


# The wall's triangles wind counter-clockwise seen from above: their own normal is +z.
@pytest.mark.parametrize("z0", [0.0, 10.0])
def test_without_face_ray_a_wall_seen_from_either_side_gives_its_own_normal(z0):
    lidar = build(*wall_mesh(z=5.0))
    direction = [0, 0, 1] if z0 < 5 else [0, 0, -1]
    origins, dirs = np.array([[1, 2, z0]], np.float32), np.array([direction], np.float32)
    details = scan_details(lidar, origins, dirs, face_ray=False)
    assert details["normal"][0].tolist() == [0, 0, 1]
    facing = scan_details(lidar, origins, dirs)
    for key in ("rows", "distance", "triangle", "object", "label"):
        assert details[key].tobytes() == facing[key].tobytes(), key
    # A posed scan turns its normals the same way.
    posed = scan_posed(lidar, dirs, np.eye(3), origins[0], details=True, face_ray=False)
    assert posed["normal"].tobytes() == details["normal"].tobytes()
    posed = scan_posed(lidar, dirs, np.eye(3), origins[0], details=True)
    assert posed["normal"].tobytes() == facing["normal"].tobytes()


def test_misses_are_nan_and_minus_one(wall):
    details = scan_details(wall, np.array([[1, 2, 0], [1, 2, 0]], np.float32), np.array([[0, 0, -1], UP], np.float32))
    assert set(details) == {"rows", "distance", "triangle", "normal", "object", "label"}
    assert np.all(details["rows"][0].view(np.uint32) == QUIET_NAN_BITS)
    assert np.isnan(details["distance"][0]) and np.all(np.isnan(details["normal"][0]))
    assert (details["triangle"][0], details["object"][0], details["label"][0]) == (-1, -1, -1)
    assert details["triangle"][1] == 0


def test_shapes_and_dtypes(wall):
    details = scan_details(wall, np.zeros((7, 3)), np.tile(UP, (7, 1)))
    expected = {
        "rows": ((7, 5), np.float32),
        "distance": ((7,), np.float32),
        "triangle": ((7,), np.int32),
        "normal": ((7, 3), np.float32),
        "object": ((7,), np.int32),
        "label": ((7,), np.int32),
    }
    assert {key: (value.shape, value.dtype) for key, value in details.items()} == expected
    empty = scan_details(wall, np.zeros((0, 3)), np.zeros((0, 3)))
    assert empty["rows"].shape == (0, 5) and empty["normal"].shape == (0, 3)


@pytest.mark.parametrize(
    "origins, dirs, message",
    [
        (np.zeros((2, 4)), np.zeros((2, 3)), "origins must be Rx3"),
        (np.zeros((2, 3)), np.zeros((2, 2)), "dirs must be Rx3"),
        (np.zeros((5, 3)), np.zeros((4, 3)), "origins and dirs must have same length"),
    ],
)
def test_malformed_rays_raise_as_scan_with_info_does(wall, origins, dirs, message):
    with pytest.raises(RuntimeError) as raised:
        scan_details(wall, origins, dirs)
    assert str(raised.value) == message
    assert wall.get_and_reset_stats()["total_hits"] == 0


def test_only_a_lidar_is_taken():
    with pytest.raises(TypeError):
        scan_details(object(), np.zeros((1, 3)), np.zeros((1, 3)))


def test_the_korvex_module_surface_is_unchanged():
    methods = {name for name in vars(korvex.Lidar) if not name.startswith("_")}
    assert methods == {
        "set_semantics",
        "set_prim_class_ids",
        "set_class_rules",
        "set_face_class_map",
        "set_object_class_map",
        "scan_with_info",
        "get_class_map",
        "get_and_reset_stats",
    }
    assert [name for name in vars(korvex) if not name.startswith("_")] == ["Lidar"]


def posed_case(city):
    sensor = preset("spin-32")
    pose = sensor.world_pose(Pose.from_position_yaw(city.start, 21.0))
    return sensor.directions(), pose


def turned_rays(local, rotation, position):
    """The world rays of a posed scan, turned in float32 as the scan turns them."""
    rotation = np.asarray(rotation).astype(np.float32)
    with np.errstate(invalid="ignore", over="ignore"):  # inf * 0 is NaN there too
        dirs = local[:, 0:1] * rotation[:, 0] + local[:, 1:2] * rotation[:, 1] + local[:, 2:3] * rotation[:, 2]
    origins = np.broadcast_to(np.asarray(position).astype(np.float32), dirs.shape)
    return np.ascontiguousarray(origins), np.ascontiguousarray(dirs)


def test_a_posed_scan_is_the_scan_of_its_rays_turned_in_float32(city):
    lidar = city.make_lidar()
    local, pose = posed_case(city)
    expected = lidar.scan_with_info(*turned_rays(local, pose.rotation, pose.position))
    expected_stats = lidar.get_and_reset_stats()
    rows = scan_posed(lidar, local, pose.rotation, pose.position)
    assert rows.view(np.uint32).tobytes() == expected.view(np.uint32).tobytes()
    assert lidar.get_and_reset_stats() == expected_stats
    details = scan_posed(lidar, local, pose.rotation, pose.position, details=True)
    assert details["rows"].tobytes() == rows.tobytes()
    hits = details["triangle"] >= 0
    # In the sensor frame a hit lies along the sensor's own direction.
    local_rows = scan_posed(lidar, local, pose.rotation, pose.position, frame="sensor")
    np.testing.assert_array_equal(local_rows[hits, :3], details["distance"][hits, None] * local[hits])
    np.testing.assert_array_equal(local_rows[:, 3:], rows[:, 3:])


@pytest.mark.parametrize("threads", [1, 4])
def test_a_frame_from_one_origin_gives_the_details_of_its_rays_cast_one_by_one(city, threads):
    # Rays from one origin are cast in runs of the kernel's ray stream; every detail must be that
    # of the same rays cast one by one.
    with cpu_affinity(threads):
        lidar = city.make_lidar()
    local, pose = posed_case(city)
    origins, dirs = turned_rays(local, pose.rotation, pose.position)
    one_by_one = scan_details(lidar, *cast_one_by_one(origins, dirs), max_range=40.0)
    expected_stats = lidar.get_and_reset_stats()
    world = scan_details(lidar, origins, dirs, max_range=40.0)
    assert lidar.get_and_reset_stats() == expected_stats
    posed = scan_posed(lidar, local, pose.rotation, pose.position, max_range=40.0, details=True)
    assert lidar.get_and_reset_stats() == expected_stats
    for key, value in one_by_one.items():
        expected = np.ascontiguousarray(value[0::2]).tobytes()
        assert world[key].tobytes() == expected, key
        assert posed[key].tobytes() == expected, key
    assert expected_stats["total_hits"] > 1000


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("bad", [np.nan, np.inf, 2e18, 1.9e18])
@pytest.mark.parametrize("at", [0, 255, 256, 2999])
def test_a_posed_ray_the_kernel_cannot_take_misses_and_no_other_changes(city, threads, bad, at):
    # Rays are turned and checked a run at a time; one bad direction (or one turned beyond the
    # kernel's range: 1.9e18 is within it before the turn) must cost only its own row.
    with cpu_affinity(threads):
        lidar = city.make_lidar()
    local, pose = posed_case(city)
    local = local.copy()
    local[at] = [bad, bad, 0.1]
    origins, dirs = turned_rays(local, pose.rotation, pose.position)
    expected = lidar.scan_with_info(origins, dirs)
    expected_stats = lidar.get_and_reset_stats()
    rows = scan_posed(lidar, local, pose.rotation, pose.position)
    assert rows.view(np.uint32).tobytes() == expected.view(np.uint32).tobytes()
    assert lidar.get_and_reset_stats() == expected_stats
    assert np.all(rows[at].view(np.uint32) == QUIET_NAN_BITS)
    assert expected_stats["total_hits"] > 1000


def test_a_posed_scan_from_a_position_the_kernel_cannot_take_misses_every_ray(city):
    lidar = city.make_lidar()
    local, pose = posed_case(city)
    rows = scan_posed(lidar, local, pose.rotation, [np.nan, 0.0, 0.0])
    assert np.all(rows.view(np.uint32) == QUIET_NAN_BITS)
    assert lidar.get_and_reset_stats()["total_hits"] == 0


def test_hits_beyond_the_range_are_counted_then_missed(city):
    lidar = city.make_lidar()
    local, pose = posed_case(city)
    unlimited = scan_posed(lidar, local, pose.rotation, pose.position, details=True)
    all_stats = lidar.get_and_reset_stats()
    near = scan_posed(lidar, local, pose.rotation, pose.position, max_range=20.0, details=True)
    assert lidar.get_and_reset_stats() == all_stats
    far = unlimited["distance"] > 20.0
    assert far.sum() > 100
    assert np.all(near["rows"][far].view(np.uint32) == QUIET_NAN_BITS)
    assert (near["triangle"][far] == -1).all()
    assert near["rows"][~far].tobytes() == unlimited["rows"][~far].tobytes()
    world = scan_details(lidar, *city_rays(city), max_range=20.0)
    assert np.nanmax(world["distance"]) <= 20.0


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"rotation": np.eye(4)}, ValueError, "rotation must be 3x3"),
        ({"position": np.zeros(2)}, ValueError, "position must hold 3 numbers"),
        ({"frame": "vehicle"}, ValueError, "frame must be 'world' or 'sensor', not 'vehicle'"),
        ({"max_range": 0.0}, ValueError, "max_range must be a positive number"),
        ({"max_range": float("nan")}, ValueError, "max_range must be a positive number"),
        ({"dirs": np.zeros((4, 2))}, RuntimeError, "dirs must be Rx3"),
    ],
)
def test_bad_posed_scans_are_refused(wall, arguments, error, message):
    call = {"dirs": np.tile(UP, (4, 1)), "rotation": np.eye(3), "position": np.zeros(3), **arguments}
    with pytest.raises(error) as raised:
        scan_posed(wall, **call)
    assert str(raised.value) == message
    assert wall.get_and_reset_stats()["total_hits"] == 0
