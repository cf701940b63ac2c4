"""Rigid poses and the change between sensor frame and world frame.

Sensor frame: x forward, y left, z up. A pose maps sensor-frame coordinates
to world coordinates: ``world = R @ sensor + t``.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .._errors import ToolsError


def quaternion_to_matrix(quaternion: Sequence[float]) -> np.ndarray:
    """(3, 3) float64 rotation matrix of a quaternion given as (w, x, y, z).

    The quaternion is normalised first; a zero quaternion is refused. It is scaled by its largest
    component before its norm is taken, so that a quaternion of tiny or huge numbers (1e-200,
    1e200), whose squares would under- or overflow, still gives its direction.
    """
    q = np.asarray(quaternion, dtype=np.float64).reshape(-1)
    if q.shape != (4,):
        raise ToolsError("a quaternion needs 4 numbers (w, x, y, z)")
    largest = np.max(np.abs(q))
    if not np.isfinite(largest) or largest == 0.0:
        raise ToolsError("a quaternion must be finite and not zero")
    q = q / largest
    w, x, y, z = q / np.linalg.norm(q)
    return np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    )


def matrix_to_quaternion(rotation: np.ndarray) -> np.ndarray:
    """(4,) float64 unit quaternion (w, x, y, z) of a (3, 3) rotation matrix, w >= 0."""
    m = np.asarray(rotation, dtype=np.float64)
    trace = m[0, 0] + m[1, 1] + m[2, 2]
    # Branch on the largest diagonal term so the square root never sees a
    # value near zero (Shepperd's method).
    if trace > 0:
        s = 2.0 * np.sqrt(trace + 1.0)
        parts = [
            0.25 * s,
            (m[2, 1] - m[1, 2]) / s,
            (m[0, 2] - m[2, 0]) / s,
            (m[1, 0] - m[0, 1]) / s,
        ]
    elif m[0, 0] > m[1, 1] and m[0, 0] > m[2, 2]:
        s = 2.0 * np.sqrt(1.0 + m[0, 0] - m[1, 1] - m[2, 2])
        parts = [
            (m[2, 1] - m[1, 2]) / s,
            0.25 * s,
            (m[0, 1] + m[1, 0]) / s,
            (m[0, 2] + m[2, 0]) / s,
        ]
    elif m[1, 1] > m[2, 2]:
        s = 2.0 * np.sqrt(1.0 + m[1, 1] - m[0, 0] - m[2, 2])
        parts = [
            (m[0, 2] - m[2, 0]) / s,
            (m[0, 1] + m[1, 0]) / s,
            0.25 * s,
            (m[1, 2] + m[2, 1]) / s,
        ]
    else:
        s = 2.0 * np.sqrt(1.0 + m[2, 2] - m[0, 0] - m[1, 1])
        parts = [
            (m[1, 0] - m[0, 1]) / s,
            (m[0, 2] + m[2, 0]) / s,
            (m[1, 2] + m[2, 1]) / s,
            0.25 * s,
        ]
    q = np.array(parts)
    q /= np.linalg.norm(q)
    return q if q[0] >= 0 else -q


def yaw_matrix(yaw_deg: float) -> np.ndarray:
    """(3, 3) float64 rotation about +z by yaw_deg degrees (counter-clockwise seen from above)."""
    c, s = np.cos(np.radians(yaw_deg)), np.sin(np.radians(yaw_deg))
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


@dataclass(frozen=True)
class Pose:
    """A rigid transform from sensor (or platform) frame to world frame.

    ``rotation`` is a (3, 3) float64 rotation matrix, ``position`` a (3,) float64 vector.
    """

    rotation: np.ndarray
    position: np.ndarray

    def __post_init__(self) -> None:
        rotation = np.array(self.rotation, dtype=np.float64)
        position = np.array(self.position, dtype=np.float64).reshape(-1)
        if rotation.shape != (3, 3) or position.shape != (3,):
            raise ToolsError("a pose needs a 3x3 rotation and a position of 3 numbers")
        if not (np.all(np.isfinite(rotation)) and np.all(np.isfinite(position))):
            raise ToolsError("a pose must hold finite numbers")
        if not np.allclose(rotation @ rotation.T, np.eye(3), atol=1e-5):
            raise ToolsError("the rotation part of a pose must be orthonormal")
        # An orthonormal matrix of determinant -1 mirrors space: no sensor pose does that, and no
        # quaternion (which every point cloud format's viewpoint holds) stands for it.
        if np.linalg.det(rotation) < 0:
            raise ToolsError("the rotation part of a pose must be a rotation, not a mirror")
        object.__setattr__(self, "rotation", rotation)
        object.__setattr__(self, "position", position)

    @classmethod
    def identity(cls) -> Pose:
        return cls(np.eye(3), np.zeros(3))

    @classmethod
    def from_matrix(cls, matrix: Sequence[Sequence[float]] | np.ndarray) -> Pose:
        """Pose of a (4, 4) homogeneous matrix whose last row is 0 0 0 1."""
        m = np.asarray(matrix, dtype=np.float64)
        if m.shape != (4, 4):
            raise ToolsError("a pose matrix must be 4x4")
        if not np.allclose(m[3], [0.0, 0.0, 0.0, 1.0]):
            raise ToolsError("the last row of a pose matrix must be 0 0 0 1")
        return cls(m[:3, :3], m[:3, 3])

    @classmethod
    def from_position_quaternion(
        cls, position: Sequence[float], quaternion: Sequence[float] = (1.0, 0.0, 0.0, 0.0)
    ) -> Pose:
        """Pose from a position (x, y, z) and a quaternion (w, x, y, z)."""
        return cls(quaternion_to_matrix(quaternion), np.asarray(position, dtype=np.float64))

    @classmethod
    def from_position_yaw(cls, position: Sequence[float], yaw_deg: float = 0.0) -> Pose:
        """Pose at ``position`` looking along the world direction ``yaw_deg`` degrees from +x."""
        return cls(yaw_matrix(yaw_deg), np.asarray(position, dtype=np.float64))

    @property
    def matrix(self) -> np.ndarray:
        """(4, 4) float64 homogeneous matrix."""
        m = np.eye(4)
        m[:3, :3] = self.rotation
        m[:3, 3] = self.position
        return m

    @property
    def quaternion(self) -> np.ndarray:
        """(4,) float64 unit quaternion (w, x, y, z)."""
        return matrix_to_quaternion(self.rotation)

    def __matmul__(self, other: Pose) -> Pose:
        """Composition: (self @ other) applies other first, then self."""
        return Pose(self.rotation @ other.rotation, self.rotation @ other.position + self.position)

    def inverse(self) -> Pose:
        return Pose(self.rotation.T, -self.rotation.T @ self.position)

    def apply_to_points(self, points: np.ndarray) -> np.ndarray:
        """(N, 3) float64 world points of (N, 3) points given in this pose's frame."""
        return np.asarray(points, dtype=np.float64) @ self.rotation.T + self.position

    def apply_to_vectors(self, vectors: np.ndarray) -> np.ndarray:
        """(N, 3) float64 rotated vectors; translation does not apply to directions."""
        return np.asarray(vectors, dtype=np.float64) @ self.rotation.T


def as_pose(value: Pose | np.ndarray | Sequence[Sequence[float]] | None) -> Pose:
    """A Pose from a Pose, a (4, 4) matrix, or None (identity)."""
    if value is None:
        return Pose.identity()
    if isinstance(value, Pose):
        return value
    return Pose.from_matrix(value)
