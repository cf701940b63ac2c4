"""Which way is up in a scene file, and the turn that brings it to this project's +Z up.

glTF is +Y up by its own definition (and forward is -Z), so a glTF or GLB scene
is turned to +Z up unless told otherwise; the other formats say nothing and are
taken as +Z up. The turn is a proper rotation (no mirror), so a right-handed
scene stays right-handed: with +Y up, -Z (glTF's forward) becomes +Y.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .._errors import SceneFileError

UP_AXES = ("+z", "-z", "+y", "-y", "+x", "-x")

# Rows map a file's coordinates (x, y, z) to the project's.
_TO_Z_UP = {
    "+z": ((1, 0, 0), (0, 1, 0), (0, 0, 1)),
    "-z": ((1, 0, 0), (0, -1, 0), (0, 0, -1)),
    "+y": ((1, 0, 0), (0, 0, -1), (0, 1, 0)),
    "-y": ((1, 0, 0), (0, 0, 1), (0, -1, 0)),
    "+x": ((0, 0, -1), (0, 1, 0), (1, 0, 0)),
    "-x": ((0, 0, 1), (0, 1, 0), (-1, 0, 0)),
}
_Y_UP_SUFFIXES = {".gltf", ".glb"}


def up_axis_of(path: str | Path, up_axis: str | None = None) -> str:
    """The up axis to read ``path`` with: ``up_axis`` when given, else the format's own (+y for
    glTF)."""
    if up_axis is None:
        return "+y" if Path(path).suffix.lower() in _Y_UP_SUFFIXES else "+z"
    axis = str(up_axis).strip().lower()
    if axis in {"x", "y", "z"}:
        axis = "+" + axis
    if axis not in _TO_Z_UP:
        raise SceneFileError(f"unknown up axis {up_axis!r} (known: {', '.join(UP_AXES)})")
    return axis


def z_up_rotation(up_axis: str) -> np.ndarray:
    """(3, 3) float64 rotation taking coordinates with ``up_axis`` up to +Z up."""
    return np.array(_TO_Z_UP[up_axis_of("", up_axis)], dtype=np.float64)


def to_z_up(vertices: np.ndarray, up_axis: str) -> np.ndarray:
    """(N, 3) vertices turned from ``up_axis`` up to +Z up (the same array when already +Z up)."""
    rotation = z_up_rotation(up_axis)
    if np.array_equal(rotation, np.eye(3)):
        return vertices
    # Every entry is 0 or +-1, so the turn only swaps and negates coordinates: exact in float32.
    return np.ascontiguousarray(
        np.asarray(vertices) @ rotation.T.astype(np.asarray(vertices).dtype)
    )
