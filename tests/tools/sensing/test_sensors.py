"""Sensor models: ray counts, channel angles, ray order, poses, scans of a wall at a distance."""

import numpy as np
import pytest

from korvex_tools import (
    GridSensor,
    Pose,
    SpinningSensor,
    StraightLine,
    ToolsError,
    preset,
    scan,
    scan_frames,
)
from korvex_tools.sensing.presets import PRESETS
from korvex_tools.sensing.results import MISS_BITS
from support.scenes import wall_scene

pytestmark = pytest.mark.quick


def elevation_of(directions):
    return np.degrees(np.arcsin(np.clip(directions[:, 2], -1, 1)))


def azimuth_of(directions):
    return np.degrees(np.arctan2(directions[:, 1], directions[:, 0]))


@pytest.mark.parametrize(
    "name, channels, lower, upper, resolution",
    [
        ("spin-16", 16, -15.0, 15.0, 0.2),
        ("spin-32", 32, -25.0, 15.0, 0.2),
        ("spin-64", 64, -24.0 - 1.0 / 3.0, 2.0, 0.17),
        ("spin-128", 128, -25.0, 15.0, 0.2),
    ],
)
def test_spinning_presets_have_their_layout(name, channels, lower, upper, resolution):
    sensor = preset(name)
    columns = round(360 / resolution)
    assert sensor.channels == channels
    assert sensor.rays_per_frame == channels * columns
    assert sensor.elevations_deg[0] == pytest.approx(lower)
    assert sensor.elevations_deg[-1] == pytest.approx(upper)
    dirs = sensor.directions()
    assert (
        dirs.shape == (channels * columns, 3)
        and dirs.dtype == np.float32
        and dirs.flags.c_contiguous
    )
    np.testing.assert_allclose(np.linalg.norm(dirs, axis=1), 1.0, atol=1e-6)
    first_column = elevation_of(dirs[:channels].astype(np.float64))
    np.testing.assert_allclose(first_column[[0, -1]], [lower, upper], atol=1e-4)


def test_the_64_channel_preset_has_two_blocks_of_32():
    steps = np.round(np.diff(preset("spin-64").elevations_deg), 6)
    # The lower block in half degrees, a gap of half a degree, the upper block in thirds.
    np.testing.assert_array_equal(steps[:31], 0.5)
    assert steps[31] == 0.5
    np.testing.assert_allclose(steps[32:], 1 / 3, atol=1e-6)


def test_every_preset_builds_and_unknown_names_are_refused():
    for name in PRESETS:
        assert preset(name).rays_per_frame > 0
    with pytest.raises(ToolsError, match=r"unknown sensor preset 'spin-7' \(known: spin-16, "):
        preset("spin-7")


def test_spinning_rays_go_column_by_column_clockwise_from_the_left_edge():
    sensor = SpinningSensor(elevations_deg=(-10.0, 0.0, 10.0), azimuth_resolution_deg=90.0)
    azimuth = azimuth_of(sensor.directions().astype(np.float64))
    elevation = elevation_of(sensor.directions().astype(np.float64))
    # Four columns at 180, 90, 0, -90 degrees; ray k * 3 + c is column k, channel c.
    np.testing.assert_allclose(np.abs(azimuth[0:3]), 180.0, atol=1e-4)
    np.testing.assert_allclose(azimuth[3:], np.repeat([90.0, 0.0, -90.0], 3), atol=1e-4)
    np.testing.assert_allclose(elevation, np.tile([-10.0, 0.0, 10.0], 4), atol=1e-4)
    np.testing.assert_allclose(sensor.ray_times()[[0, 3, 11]], [0.0, 0.025, 0.075])
    image = sensor.to_image(np.arange(12))
    assert image.tolist() == [[2, 5, 8, 11], [1, 4, 7, 10], [0, 3, 6, 9]]


def test_a_partial_sweep_includes_both_edges():
    sensor = SpinningSensor.from_fov(
        4, (-3.0, 3.0), horizontal_fov_deg=90.0, azimuth_resolution_deg=1.0
    )
    azimuth = azimuth_of(sensor.directions().astype(np.float64))
    assert sensor.columns == 91
    assert azimuth[0] == pytest.approx(45.0, abs=1e-4) and azimuth[-1] == pytest.approx(
        -45.0, abs=1e-4
    )


def test_grid_sensor_spans_its_fov_row_by_row():
    sensor = GridSensor(columns=5, rows=3, horizontal_fov_deg=60.0, vertical_fov_deg=20.0)
    dirs = sensor.directions().astype(np.float64)
    assert sensor.rays_per_frame == 15 and sensor.image_shape == (3, 5)
    np.testing.assert_allclose(azimuth_of(dirs)[:5], [30, 15, 0, -15, -30], atol=1e-4)
    np.testing.assert_allclose(elevation_of(dirs)[::5], [10, 0, -10], atol=1e-4)


def test_rays_follow_the_mounting_and_the_platform_pose():
    mount = Pose.from_position_quaternion(
        (0.0, 0.0, 2.0), (np.cos(np.pi / 4), 0.0, 0.0, np.sin(np.pi / 4))
    )
    sensor = SpinningSensor(elevations_deg=(0.0,), azimuth_resolution_deg=90.0).with_pose(
        mount.matrix
    )
    platform = Pose.from_position_yaw((5.0, 0.0, 0.0), 90.0)
    origins, dirs = sensor.rays(platform)
    assert origins.dtype == dirs.dtype == np.float32
    np.testing.assert_allclose(origins, np.tile([5.0, 0.0, 2.0], (4, 1)), atol=1e-6)
    # Column 2 points forward; a 90 degree mount on a platform turned 90 degrees looks along -x.
    np.testing.assert_allclose(dirs[2], [-1.0, 0.0, 0.0], atol=1e-6)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: SpinningSensor(elevations_deg=()), "at least one channel"),
        (lambda: SpinningSensor(elevations_deg=(95.0,)), "between -90 and 90"),
        (
            lambda: SpinningSensor(elevations_deg=(0.0,), azimuth_resolution_deg=0.0),
            "azimuth resolution must be a positive number",
        ),
        (
            lambda: SpinningSensor(elevations_deg=(0.0,), horizontal_fov_deg=400.0),
            "must not exceed 360",
        ),
        (
            lambda: SpinningSensor(elevations_deg=(0.0,), max_range="far"),
            "maximum range must be a positive number, not 'far'",
        ),
        (
            lambda: SpinningSensor(elevations_deg=(0.0,), rotation_hz=10.0, frame_time=0.05),
            "shorter than one sweep",
        ),
        (lambda: SpinningSensor.from_fov(0, (-10.0, 10.0)), "channel count must be a whole number"),
        (lambda: SpinningSensor.from_fov(8, (10.0, -10.0)), "lower < upper"),
        (lambda: GridSensor(columns=4, rows=4, horizontal_fov_deg=180.0), "below 180 degrees"),
        (lambda: GridSensor(columns=4.5, rows=4), "column count must be a whole number"),
    ],
)
def test_bad_sensor_settings_are_refused(make, message):
    with pytest.raises(ToolsError, match=message):
        make()


def straight_ahead_sensor(max_range=100.0):
    """One channel at 0 degrees elevation; column 2 of 4 looks along +x."""
    return SpinningSensor(elevations_deg=(0.0,), azimuth_resolution_deg=90.0, max_range=max_range)


def test_the_ray_straight_ahead_hits_a_wall_at_its_distance():
    lidar = wall_scene(distance=10.0).make_lidar()
    rows = scan(lidar, straight_ahead_sensor())
    assert rows.shape == (4, 5) and rows.dtype == np.float32
    np.testing.assert_allclose(rows[2], [10.0, 0.0, 0.0, 0.0, 3.0], atol=1e-5)
    assert np.isnan(rows[[0, 1, 3]]).all()


def test_hits_beyond_max_range_become_miss_rows_with_the_miss_bit_pattern():
    lidar = wall_scene(distance=10.0).make_lidar()
    rows = scan(lidar, straight_ahead_sensor(max_range=9.5))
    assert (rows.view(np.uint32) == MISS_BITS).all()
    assert lidar.get_and_reset_stats()["total_hits"] == 1


def test_sensor_frame_points_are_relative_to_the_sensor():
    lidar = wall_scene(distance=10.0).make_lidar()
    platform = Pose.from_position_yaw((2.0, 0.0, 0.0), 0.0)
    world = scan(lidar, straight_ahead_sensor(), platform, frame="world")
    local = scan(lidar, straight_ahead_sensor(), platform, frame="sensor")
    np.testing.assert_allclose(world[2, :3], [10.0, 0.0, 0.0], atol=1e-5)
    np.testing.assert_allclose(local[2, :3], [8.0, 0.0, 0.0], atol=1e-5)
    assert (local[[0, 1, 3]].view(np.uint32) == MISS_BITS).all()
    with pytest.raises(ToolsError, match="frame must be 'world' or 'sensor'"):
        scan(lidar, straight_ahead_sensor(), frame="vehicle")


def test_frames_along_a_line_come_closer_to_the_wall_by_speed_times_frame_time():
    lidar = wall_scene(distance=10.0).make_lidar()
    sensor = straight_ahead_sensor()  # 10 Hz: one frame every 0.1 s
    frames = list(
        scan_frames(lidar, sensor, StraightLine(start=(0.0, 0.0, 0.0), speed=10.0), count=3)
    )
    assert [f.index for f in frames] == [0, 1, 2]
    assert [f.time for f in frames] == pytest.approx([0.0, 0.1, 0.2])
    np.testing.assert_allclose([f.sensor_pose.position[0] for f in frames], [0.0, 1.0, 2.0])
    local = list(
        scan_frames(
            lidar, sensor, StraightLine(start=(0.0, 0.0, 0.0), speed=10.0), count=3, frame="sensor"
        )
    )
    np.testing.assert_allclose([f.rows[2, 0] for f in local], [10.0, 9.0, 8.0], atol=1e-5)
