"""Poses (matrix or position + quaternion) and the trajectories that give one pose per frame."""

import numpy as np
import pytest

from korvex_tools import Circle, Pose, Static, StraightLine, ToolsError, poses

pytestmark = pytest.mark.quick


@pytest.mark.parametrize(
    "quaternion",
    [
        (1, 0, 0, 0),
        (np.cos(0.5), 0, 0, np.sin(0.5)),
        (0.5, 0.5, -0.5, 0.5),
        (0, 1, 0, 0),
        (0.1, 0.2, 0.3, -0.9),
    ],
)
def test_quaternion_and_matrix_describe_the_same_pose(quaternion):
    pose = Pose.from_position_quaternion((1, 2, 3), quaternion)
    again = Pose.from_matrix(pose.matrix)
    unit = np.asarray(quaternion, float) / np.linalg.norm(quaternion)
    np.testing.assert_allclose(again.quaternion, unit if unit[0] >= 0 else -unit, atol=1e-12)
    np.testing.assert_allclose(again.position, [1, 2, 3])


@pytest.mark.parametrize("scale", [1e-200, 1e-310, 1e200, 1e307])
def test_a_quaternion_of_tiny_or_huge_numbers_keeps_its_direction(scale):
    # Its norm under- or overflowed, and it was refused as zero or not finite.
    quarter_turn_about_z = (1.0, 0.0, 0.0, 1.0)
    pose = Pose.from_position_quaternion((0, 0, 0), np.multiply(quarter_turn_about_z, scale))
    np.testing.assert_allclose(
        pose.matrix,
        Pose.from_position_quaternion((0, 0, 0), quarter_turn_about_z).matrix,
        atol=1e-15,
    )


def test_composition_and_inverse():
    a = Pose.from_position_yaw((1, 0, 0), 90)
    b = Pose.from_position_yaw((0, 2, 0), -30)
    points = np.array([[1.0, 2.0, 3.0], [-4.0, 0.5, 0.0]])
    np.testing.assert_allclose(
        (a @ b).apply_to_points(points), a.apply_to_points(b.apply_to_points(points))
    )
    np.testing.assert_allclose((a @ a.inverse()).matrix, np.eye(4), atol=1e-12)
    # A 90 degree yaw turns sensor +x (forward) into world +y.
    np.testing.assert_allclose(a.apply_to_vectors([[1.0, 0.0, 0.0]]), [[0.0, 1.0, 0.0]], atol=1e-12)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Pose.from_matrix(np.eye(3)), "must be 4x4"),
        (lambda: Pose.from_matrix(np.diag([1, 1, 1, 2])), "last row"),
        (lambda: Pose.from_matrix(np.diag([2, 1, 1, 1])), "orthonormal"),
        # A mirror is orthonormal; its quaternion (the point clouds' viewpoint) was the identity.
        (lambda: Pose.from_matrix(np.diag([1, 1, -1, 1])), "a rotation, not a mirror"),
        (lambda: Pose.from_position_quaternion((0, 0, 0), (0, 0, 0, 0)), "not zero"),
        (lambda: Pose.from_position_quaternion((0, 0, 0), (np.nan, 0, 0, 1)), "must be finite"),
        (lambda: Pose.from_position_quaternion((0, 0, 0), (np.inf, 0, 0, 1)), "must be finite"),
        (lambda: Pose.from_position_quaternion((0, 0), (1, 0, 0, 0)), "a position of 3 numbers"),
    ],
)
def test_bad_poses_are_refused(make, message):
    with pytest.raises(ToolsError, match=message):
        make()


def test_straight_line_gives_one_pose_per_frame_along_its_heading():
    frames = poses(
        StraightLine(start=(0, 0, 1.8), heading_deg=90, speed=10), count=3, frame_time=0.1
    )
    np.testing.assert_allclose(
        [p.position for p in frames], [[0, 0, 1.8], [0, 1, 1.8], [0, 2, 1.8]], atol=1e-12
    )
    np.testing.assert_allclose(frames[2].rotation[:, 0], [0, 1, 0], atol=1e-12)


def test_circle_keeps_its_radius_and_looks_along_the_tangent():
    circle = Circle(center=(5, 5, 2), radius=10, speed=5)
    for pose in poses(circle, count=20, frame_time=0.5):
        offset = pose.position - [5, 5, 2]
        assert np.linalg.norm(offset) == pytest.approx(10)
        assert np.dot(offset, pose.rotation[:, 0]) == pytest.approx(0, abs=1e-9)
        assert np.cross(offset, pose.rotation[:, 0])[2] > 0  # counter-clockwise


def test_static_trajectory_and_negative_counts():
    pose = Pose.from_position_yaw((1, 2, 3), 45)
    assert all(p is pose for p in poses(Static(pose), 4, 0.1))
    with pytest.raises(ToolsError, match="must not be negative"):
        poses(Static(pose), -1, 0.1)
