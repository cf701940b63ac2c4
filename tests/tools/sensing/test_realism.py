"""Frames with the realism settings, end to end: rows and fields of a scan, intensity on a wall,
seeded noise, motion distortion, two returns from one beam, instances of the city's cars."""

import dataclasses

import numpy as np
import pytest

from korvex_tools import (
    BeamModel,
    GridSensor,
    IntensityModel,
    MotionModel,
    NoiseModel,
    Pose,
    Realism,
    RosetteSensor,
    Scene,
    SensorFileError,
    SpinningSensor,
    StraightLine,
    ToolsError,
    generate_city,
    preset,
    scan,
    scan_context,
    scan_frame,
    scan_frames,
)
from support.scenes import wall_scene

pytestmark = pytest.mark.quick


def wall_facing(distance=20.0):
    return wall_scene(distance=distance, half=200.0).make_lidar()


def test_with_everything_off_a_scan_is_the_bare_scan_of_the_sensors_rays():
    city = generate_city(20_000, seed=2)
    lidar = city.make_lidar()
    sensor = preset("spin-32")
    platform = Pose.from_position_yaw(city.start, 33.0)
    bare = lidar.scan_with_info(*sensor.rays(platform))
    bare_stats = lidar.get_and_reset_stats()
    frame = scan_frame(lidar, sensor, platform)
    assert frame.fields == {} and frame.undistorted is None
    # Beyond the sensor's range only: the bare scan has no range limit.
    far = np.linalg.norm(bare[:, :3] - city.start, axis=1) > sensor.max_range
    bare[far] = np.nan
    assert (
        frame.rows.view(np.uint32).tobytes()
        == np.where(far[:, None], frame.rows, bare).view(np.uint32).tobytes()
    )
    assert np.isnan(frame.rows[far]).all()
    assert lidar.get_and_reset_stats() == bare_stats


def test_fields_have_the_shared_names_dtypes_and_lengths():
    city = generate_city(20_000, seed=2)
    realism = Realism(
        intensity=IntensityModel(),
        fields=("ring", "time", "azimuth", "range", "instance"),
        beam=BeamModel(divergence=0.2, samples=3, mode="all", max_returns=2),
    )
    sensor = preset("spin-16").with_realism(realism)
    frame = scan_frame(city.make_lidar(), sensor, Pose.from_position_yaw(city.start), scene=city)
    rows = len(frame.rows)
    assert rows == 2 * sensor.rays_per_frame
    expected = {
        "intensity": np.float32,
        "ring": np.uint16,
        "time": np.float64,
        "azimuth": np.float32,
        "range": np.float32,
        "return_number": np.uint8,
        "num_returns": np.uint8,
        "instance": np.int64,
    }
    assert {name: values.dtype for name, values in frame.fields.items()} == expected
    assert all(values.shape == (rows,) for values in frame.fields.values())
    ring = frame.fields["ring"][: sensor.rays_per_frame]
    np.testing.assert_array_equal(ring[:16], np.arange(16))  # channel 0 is the lowest elevation
    hits = ~np.isnan(frame.rows[:, 0])
    assert ((frame.fields["intensity"][hits] >= 0) & (frame.fields["intensity"][hits] <= 1)).all()
    assert (frame.fields["return_number"][hits] >= 1).all()


def test_intensity_follows_the_formula_on_a_wall():
    distance = 20.0
    lidar = wall_facing(distance)
    model = IntensityModel(reflectivity={"wall": 0.6}, reference_range=25.0, range_exponent=2.0)
    sensor = GridSensor(
        columns=41,
        rows=21,
        horizontal_fov_deg=120,
        vertical_fov_deg=60,
        realism=Realism(intensity=model, fields=("range",)),
    )
    frame = scan_frame(lidar, sensor)
    dirs = sensor.directions().astype(np.float64)
    cos_incidence = dirs[:, 0]  # the wall's normal is -x
    true_range = distance / dirs[:, 0]
    expected = 0.6 * cos_incidence * np.minimum(1.0, (25.0 / true_range) ** 2)
    np.testing.assert_allclose(frame.fields["range"], true_range, rtol=1e-5)
    np.testing.assert_allclose(frame.fields["intensity"], expected, rtol=1e-4)
    # Falls with the incidence angle within the reference range, and faster beyond it.
    order = np.argsort(true_range)
    assert np.all(np.diff(frame.fields["intensity"][order]) <= 1e-6)


def test_noise_statistics_over_a_large_frame_and_its_seed():
    lidar = wall_facing(30.0)
    noise = NoiseModel(range_sigma=0.05, dropout=0.1, seed=11)
    sensor = GridSensor(
        columns=400,
        rows=300,
        horizontal_fov_deg=60,
        vertical_fov_deg=40,
        realism=Realism(noise=noise, fields=("range",)),
    )
    first = scan_frame(lidar, sensor)
    true_range = 30.0 / sensor.directions()[:, 0].astype(np.float64)
    kept = ~np.isnan(first.rows[:, 0])
    error = first.fields["range"][kept] - true_range[kept]
    assert abs(error.mean()) < 4 * 0.05 / np.sqrt(kept.sum())
    assert error.std() == pytest.approx(0.05, rel=0.02)
    assert 1 - kept.mean() == pytest.approx(0.1, abs=0.005)
    # The points move along their rays.
    np.testing.assert_allclose(
        np.linalg.norm(first.rows[kept, :3], axis=1), first.fields["range"][kept], rtol=1e-5
    )
    again = scan_frame(lidar, sensor)
    assert again.rows.tobytes() == first.rows.tobytes()
    assert scan_frame(lidar, sensor, index=1).rows.tobytes() != first.rows.tobytes()
    other = sensor.with_realism(Realism(noise=dataclasses.replace(noise, seed=12)))
    assert scan_frame(lidar, other).rows.tobytes() != first.rows.tobytes()


def test_angular_jitter_scatters_points_on_the_wall():
    lidar = wall_facing(50.0)
    sensor = GridSensor(
        columns=200,
        rows=200,
        horizontal_fov_deg=1e-3,
        vertical_fov_deg=1e-3,
        realism=Realism(noise=NoiseModel(angle_sigma=0.1, seed=1)),
    )
    rows = scan(lidar, sensor)
    # 0.1 degrees across the beam at 50 m: about 87 mm in each direction.
    assert rows[:, 1].std() == pytest.approx(50 * np.tan(np.radians(0.1)), rel=0.05)
    assert rows[:, 2].std() == pytest.approx(50 * np.tan(np.radians(0.1)), rel=0.05)


def test_a_moving_platform_shifts_a_walls_points_by_speed_times_firing_time():
    distance, speed = 30.0, 25.0
    lidar = wall_facing(distance)
    sensor = SpinningSensor(
        elevations_deg=(-2.0, 0.0, 2.0),
        horizontal_fov_deg=90.0,
        azimuth_resolution_deg=0.5,
        rotation_hz=10.0,
        realism=Realism(motion=MotionModel(), fields=("time",)),
    )
    line = StraightLine((0.0, 0.0, 0.0), heading_deg=0.0, speed=speed)
    (frame,) = scan_frames(lidar, sensor, line, 1, frame="sensor")
    time = frame.fields["time"]
    assert time.max() > 0.02
    # In the sensor frame at its firing time, each point is nearer by the distance travelled.
    np.testing.assert_allclose(frame.rows[:, 0], distance - speed * time, atol=2e-4)
    # The ground truth, in the sensor frame at the end of the sweep, is the wall itself.
    np.testing.assert_allclose(frame.undistorted[:, 0], distance - speed * time.max(), atol=2e-4)
    (world,) = scan_frames(lidar, sensor, line, 1, frame="world")
    np.testing.assert_allclose(world.rows[:, 0], distance, atol=2e-4)
    still = sensor.with_realism(Realism(fields=("time",)))
    (static,) = scan_frames(lidar, still, line, 1, frame="sensor")
    np.testing.assert_allclose(static.rows[:, 0], distance, atol=2e-4)


class OwnLine:
    """A path written by a user: a plain class with ``pose_at``, none of the package's own."""

    def __init__(self, speed):
        self.speed = speed

    def pose_at(self, t):
        return Pose.from_position_yaw((self.speed * t, 0.0, 0.0), 0.0)


def test_a_trajectory_of_ones_own_drives_frames_like_the_built_in_one_on_the_same_path():
    lidar = wall_facing(30.0)
    sensor = SpinningSensor(
        elevations_deg=(-2.0, 0.0, 2.0),
        horizontal_fov_deg=90.0,
        azimuth_resolution_deg=0.5,
        realism=Realism(motion=MotionModel(knots=4), fields=("time", "range")),
    )
    built_in = StraightLine((0.0, 0.0, 0.0), heading_deg=0.0, speed=25.0)
    for own, reference in zip(
        scan_frames(lidar, sensor, OwnLine(25.0), 2, frame="sensor"),
        scan_frames(lidar, sensor, built_in, 2, frame="sensor"),
        strict=True,
    ):
        assert own.rows.tobytes() == reference.rows.tobytes()
        assert own.undistorted.tobytes() == reference.undistorted.tobytes()
        assert own.fields.keys() == reference.fields.keys() == {"time", "range"}
        assert all(own.fields[k].tobytes() == reference.fields[k].tobytes() for k in own.fields)
        assert own.sensor_pose.matrix.tobytes() == reference.sensor_pose.matrix.tobytes()


def pole_and_wall():
    """A thin pole 5 m ahead whose right edge is on the +x axis, in front of a wall at 20 m."""
    vertices = [
        [5, 0, -5],
        [5, 0.5, -5],
        [5, 0.5, 5],
        [5, 0, 5],
        [20, -50, -50],
        [20, 50, -50],
        [20, 50, 50],
        [20, -50, 50],
    ]
    indices = [[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7]]
    semantics = [
        {"id": 0, "name": "Pole", "parent": None, "class": "pole", "class_id": 7},
        {"id": 1, "name": "Wall", "parent": None, "class": "wall", "class_id": 3},
    ]
    return Scene(vertices, indices, [0, 0, 1, 1], semantics).make_lidar()


@pytest.mark.parametrize(
    "mode, ranges, labels, numbers",
    [
        ("all", [5.0, 20.0], [7, 3], [1, 2]),
        ("first", [5.0], [7], [1]),
        ("last", [20.0], [3], [2]),
    ],
)
def test_a_beam_half_on_a_near_pole_half_on_a_far_wall_gives_both_returns(
    mode, ranges, labels, numbers
):
    beam = BeamModel(divergence=2.0, samples=41, mode=mode, max_returns=2)
    sensor = GridSensor(columns=1, rows=1, realism=Realism(beam=beam, fields=("range",)))
    frame = scan_frame(pole_and_wall(), sensor)
    # Sub-rays off the axis travel a little farther: within the cone's 1 / cos(1 degree).
    np.testing.assert_allclose(frame.fields["range"], ranges, rtol=2e-4)
    np.testing.assert_array_equal(frame.rows[:, 4], labels)
    np.testing.assert_array_equal(frame.fields["return_number"], numbers)
    np.testing.assert_array_equal(frame.fields["num_returns"], [2] * len(ranges))
    np.testing.assert_allclose(frame.rows[:, 0], ranges, rtol=2e-4)  # along the beam's axis


def test_the_strongest_return_is_the_one_with_more_of_the_beam():
    sensor = GridSensor(columns=1, rows=1, horizontal_fov_deg=1.0, vertical_fov_deg=1.0)
    beam = BeamModel(divergence=2.0, samples=41, mode="strongest")
    # Aimed 0.5 degrees left of the pole's edge: most of the beam is on the pole.
    aimed = sensor.with_pose(Pose.from_position_yaw((0, 0, 0), 0.5)).with_realism(
        Realism(beam=beam)
    )
    rows = scan(pole_and_wall(), aimed)
    assert rows[0, 4] == 7
    right = sensor.with_pose(Pose.from_position_yaw((0, 0, 0), -0.5)).with_realism(
        Realism(beam=beam)
    )
    assert scan(pole_and_wall(), right)[0, 4] == 3


def test_instances_group_a_cars_parts():
    city = generate_city(60_000, seed=4)
    names = city.object_names()
    sensor = preset("spin-64").with_realism(Realism(fields=("instance",)))
    frame = scan_frame(city.make_lidar(), sensor, Pose.from_position_yaw(city.start), scene=city)
    objects = frame.rows[:, 3]
    hits = ~np.isnan(objects)
    on_cars = hits & (frame.rows[:, 4] == 6)
    assert on_cars.sum() > 100
    car_objects = objects[on_cars].astype(np.int64)
    instances = frame.fields["instance"][on_cars]
    # Every part of a car (body, cabin, wheels) belongs to its car, one instance per car.
    assert all(names[i].startswith("Car_") for i in np.unique(instances))
    assert all(city.semantics[o]["parent"] == names[i] for o, i in zip(car_objects, instances))
    assert len(np.unique(instances)) < len(np.unique(car_objects))
    assert (frame.fields["instance"][~hits] == -1).all()


def test_the_instance_field_needs_the_scene():
    sensor = preset("spin-16").with_realism(Realism(fields=("instance",)))
    with pytest.raises(ToolsError) as raised:
        scan_frame(wall_facing(), sensor)
    assert str(raised.value) == "the `instance` field needs the scene: pass scene="


def test_a_context_made_for_a_sensor_without_intensity_is_refused_by_one_with_it():
    lidar = wall_facing()
    plain = preset("spin-16")
    context = scan_context(lidar, plain)
    with pytest.raises(SensorFileError) as raised:
        scan_frame(lidar, plain.with_realism(Realism(intensity=IntensityModel())), context=context)
    assert str(raised.value) == (
        "the frame context has no reflectivity table: make it with scan_context(lidar, sensor) "
        "for a sensor with intensity settings"
    )


def test_a_rosette_fires_its_points_evenly_over_the_frame():
    # The rosette asked a cache helper the sensors do not have for its firing times, so its `time`
    # field and motion distortion raised AttributeError.
    sensor = RosetteSensor(points=4, frame_time=0.1)
    np.testing.assert_allclose(sensor.ray_times(), [0.0, 0.025, 0.05, 0.075])
    timed = sensor.with_realism(Realism(motion=MotionModel(), fields=("time",)))
    frame = scan_frame(wall_facing(), timed, trajectory=StraightLine((0, 0, 0), speed=10.0))
    np.testing.assert_allclose(frame.fields["time"], [0.0, 0.025, 0.05, 0.075])
    assert frame.undistorted.shape == (4, 3)


def test_a_resolution_that_does_not_divide_a_turn_is_taken_as_written():
    sensor = SpinningSensor(
        elevations_deg=(0.0,), azimuth_resolution_deg=0.17, rotation_hz=10.0, frame_time=0.1
    )
    assert sensor.columns == 2118 and sensor.sweep_time == pytest.approx(0.1)
    assert sensor.ray_times()[-1] < 0.1
    np.testing.assert_allclose(np.diff(sensor.column_azimuths()), -0.17)


def test_channel_tables_take_azimuth_and_firing_offsets():
    sensor = SpinningSensor(
        elevations_deg=(-1.0, 1.0),
        azimuth_resolution_deg=90.0,
        rotation_hz=10.0,
        azimuth_offsets_deg=(0.0, 1.5),
        firing_offsets_s=(0.0, 1e-4),
    )
    azimuth = sensor.ray_azimuths()
    np.testing.assert_allclose(azimuth[:4], [180.0, 181.5, 90.0, 91.5])
    np.testing.assert_allclose(sensor.ray_times()[:4], [0.0, 1e-4, 0.025, 0.025 + 1e-4])
    with pytest.raises(ToolsError) as raised:
        SpinningSensor(elevations_deg=(-1.0, 1.0), azimuth_offsets_deg=(0.0, 1.0, 2.0))
    assert str(raised.value) == "the azimuth offsets have 3 values for 2 channels"


def test_a_rosette_never_repeats_a_frame_and_stays_in_its_circle():
    sensor = preset("rosette-70")
    first, second = sensor.frame_directions(0), sensor.frame_directions(1)
    assert first.shape == second.shape == (20_000, 3)
    off_axis = np.degrees(np.arccos(np.clip(np.concatenate([first, second])[:, 0], -1, 1)))
    assert off_axis.max() <= 35.0 * 1.01
    assert np.abs(first - second).max() > 0.01
    frames = list(scan_frames(wall_facing(), sensor, StraightLine((0, 0, 0), speed=0.0), 2))
    assert frames[0].rows.tobytes() != frames[1].rows.tobytes()
    assert (~np.isnan(frames[1].rows[:, 0])).all()


@pytest.mark.parametrize(
    "beam", [None, BeamModel(divergence=0.05, samples=7)], ids=["one ray", "beam of 7"]
)
def test_every_rosette_frame_has_its_own_azimuths_and_sub_rays(beam):
    # Frames after the first got the first frame's azimuths (up to 46 degrees off), and with a
    # beam they were cast along an earlier frame's sub-rays (points 4 m off the wall) while the
    # sensor kept a copy of every frame's sub-rays.
    lidar = wall_facing(20.0)
    sensor = RosetteSensor(points=400, fov_deg=70.0).with_realism(
        Realism(beam=beam, fields=("azimuth",))
    )
    context = scan_context(lidar, sensor)
    for index in range(1, 25):
        cast = scan_frame(lidar, sensor, frame="sensor", index=index, context=context)
        hit = ~np.isnan(cast.rows[:, 0])
        x, y = cast.rows[hit, 0], cast.rows[hit, 1]
        assert np.abs(x - 20.0).max() < 5e-3
        np.testing.assert_allclose(
            cast.fields["azimuth"][hit], np.degrees(np.arctan2(y, x)), atol=2e-2
        )
    assert len(sensor.__dict__.get("_cache", {})) < 10
