"""Motion distortion while the platform turns: every ray leaves from the pose the trajectory has at
the ray's own firing time, checked against that pose worked out exactly, not from the knots."""

import numpy as np
import pytest
import trimesh

from korvex_tools import Circle, MotionModel, Pose, Realism, Scene, SpinningSensor, scan_frames

pytestmark = pytest.mark.quick

HALF = 30.0  # the sensor drives inside a closed box of 60 m
RADIUS, SPEED = 5.0, 10.0  # 2 rad/s: a turn of 11.5 degrees over one sweep


def inside_a_box():
    box = trimesh.creation.box(extents=(2 * HALF,) * 3)
    semantics = [{"id": 0, "name": "Box", "parent": None, "class": "wall", "class_id": 3}]
    return Scene(box.vertices, box.faces, np.zeros(len(box.faces), int), semantics).make_lidar()


def exits_of_the_box(origins, dirs):
    """Where rays from inside the box leave it: the nearest of the three walls ahead."""
    walls = np.where(dirs > 0, HALF, -HALF)
    with np.errstate(divide="ignore"):
        along = np.where(dirs != 0, (walls - origins) / dirs, np.inf)
    return origins + along.min(axis=1, keepdims=True) * dirs


@pytest.mark.parametrize("knots", [2, 16])
def test_a_turning_platform_casts_each_ray_from_its_pose_at_the_rays_firing_time(knots):
    lidar = inside_a_box()
    # Mounted 1 m ahead of the platform and 1.5 m above it: the turn moves it as well.
    sensor = SpinningSensor(
        elevations_deg=(-10.0, 0.0, 10.0),
        azimuth_resolution_deg=2.0,
        rotation_hz=10.0,
        max_range=200.0,
        pose=Pose(np.eye(3), [1.0, 0.0, 1.5]),
        realism=Realism(motion=MotionModel(knots=knots), fields=("time",)),
    )
    circle = Circle(center=(0.0, 0.0, 0.0), radius=RADIUS, speed=SPEED)
    (frame,) = scan_frames(lidar, sensor, circle, 1, frame="world")
    times = frame.fields["time"]
    sweep = times.max()
    assert sweep > 0.09
    expected = np.empty((len(times), 3))
    for t in np.unique(times):
        fired = times == t
        origins, dirs = sensor.rays(circle.pose_at(float(t)))
        expected[fired] = exits_of_the_box(origins[fired], dirs[fired].astype(np.float64))
    # Between knots the rotation is interpolated exactly (the turn has a constant rate) and the
    # sensor's position along the chord, off the arc by at most the chord's sagitta; a ray moved
    # by that meets a wall at 45 degrees (a corner) that much times the square root of 2 away.
    mount = np.hypot(RADIUS, 1.0)  # the sensor's distance from the centre
    step = SPEED / RADIUS * sweep / knots
    sagitta = mount * (1.0 - np.cos(step / 2))
    error = np.linalg.norm(frame.rows[:, :3] - expected, axis=1)
    assert error.max() < 1.5 * sagitta + 2e-4
    # What the turn does without motion distortion: the whole frame from the sweep's start.
    still = exits_of_the_box(*[a.astype(np.float64) for a in sensor.rays(circle.pose_at(0.0))])
    assert np.linalg.norm(still - expected, axis=1).max() > 2.0
