"""Does a loaded scene lie on its side? A check of the triangles' normals made once after loading.

A file read with the wrong up axis (a glTF file written +Z up by a tool that ignores glTF's +Y,
an OBJ written +Y up) turns its ground into a wall. Its signature, in the loaded +Z-up frame:

* more of the triangle area faces one level axis (x or y) than faces up, and clearly more than
  faces the other level axis: walls face x and y alike, while a ground, a floor or roofs face
  one way only;
* the scene is thin along that axis next to its height: the ground's old horizontal extent is
  now vertical, its old height now level.

A scene upright has its ground and roofs facing up; a tower or a street canyon has much area
facing level axes, but faces both alike or is deeper along them than two thirds of its height.
A lone wall could be a ground on its side, and warns; a scene of fewer than a hundred triangles
is too small to tell and is taken as it is read.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .up_axis import z_up_rotation

MIN_TRIANGLES = 100
# A triangle faces an axis when its normal lies within 20 degrees of it.
_FACING = np.cos(np.radians(20.0))
SIDE_SHARE = 0.3  # of the triangle area, facing one level axis
DOMINANCE = 1.25  # times the area facing up, and facing the other level axis
THINNESS = 2 / 3  # the extent along that axis, at most this share of the vertical extent


@dataclass(frozen=True)
class SideView:
    """Why a scene looks to lie on its side, and the up axis that would stand it upright."""

    reason: str
    up_axis: str  # the file's axis that points up in what faces sideways ("+z", "-y", ...)


class SceneOrientationWarning(UserWarning):
    """A scene file loaded with its format's up axis looks to lie on its side."""

    def __init__(self, path: str, view: SideView) -> None:
        super().__init__(
            f"{path}: {view.reason}; if the file is {view.up_axis} up, load it with "
            f"up_axis={view.up_axis!r}"
        )
        self.path = path
        self.view = view


def side_view(vertices: np.ndarray, indices: np.ndarray, read_up_axis: str) -> SideView | None:
    """Why the +Z-up scene of (N, 3) ``vertices`` and (M, 3) ``indices``, read from a file with
    ``read_up_axis`` up, looks to lie on its side; None when it looks upright."""
    if len(indices) < MIN_TRIANGLES:
        return None
    vertices, indices = np.asarray(vertices), np.asarray(indices, dtype=np.int64)
    sums = _AreaSums()
    for start in range(0, len(indices), _CHUNK):
        sums.add(vertices[indices[start : start + _CHUNK]].astype(np.float64))
    faced, total = sums.faced, sums.total
    extent = vertices.max(axis=0).astype(np.float64) - vertices.min(axis=0)
    side = int(np.argmax(faced[:2]))
    if not (
        total > 0
        and faced[side] >= SIDE_SHARE * total
        and faced[side] > DOMINANCE * max(faced[2], faced[1 - side])
        and extent[side] <= THINNESS * extent[2]
    ):
        return None
    reason = (
        f"the scene looks to lie on its side: {100 * faced[side] / total:.0f}% of its triangle "
        f"area faces ±{'xy'[side]} and {100 * faced[2] / total:.0f}% faces up"
    )
    return SideView(reason, _file_axis(side, sums.points_up(side), read_up_axis))


# Triangles at a time, so that the check of a scene of millions takes little memory.
_CHUNK = 1 << 20


class _AreaSums:
    """Triangle area in all and facing each axis, and the area-weighted heights along x and y of
    what faces that axis and of the rest."""

    def __init__(self) -> None:
        self.total = 0.0
        self.faced = np.zeros(3)
        self.flat_moment = np.zeros(2)  # along x and y, of what faces x and y
        self.moment = np.zeros(2)  # of all the triangles

    def add(self, corners: np.ndarray) -> None:
        """Add (T, 3, 3) float64 triangle corners."""
        normals = _cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        areas = np.sqrt(np.einsum("ij,ij->i", normals, normals)) / 2
        facing = np.abs(normals) >= (_FACING * 2) * areas[:, None]
        weights = np.where(areas[:, None] > 0, facing * areas[:, None], 0.0)  # (T, 3)
        centres = corners[:, :, :2].sum(axis=1) / 3
        self.total += float(areas.sum())
        self.faced += weights.sum(axis=0)
        self.flat_moment += np.einsum("ij,ij->j", weights[:, :2], centres)
        self.moment += areas @ centres

    def points_up(self, side: int) -> bool:
        """Whether up runs towards +``side``: from what faces that axis (a ground, at the bottom)
        towards the rest of the scene (what stands on it)."""
        flat, rest = self.faced[side], self.total - self.faced[side]
        if flat <= 0 or rest <= 0:
            return True
        flat_height = self.flat_moment[side] / flat
        return bool((self.moment[side] - self.flat_moment[side]) / rest >= flat_height)


def _cross(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """(T, 3) cross products of (T, 3) rows; np.cross is several times slower on many rows."""
    return np.stack(
        [
            a[:, 1] * b[:, 2] - a[:, 2] * b[:, 1],
            a[:, 2] * b[:, 0] - a[:, 0] * b[:, 2],
            a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0],
        ],
        axis=1,
    )


def _file_axis(side: int, up: bool, read_up_axis: str) -> str:
    """The file's axis that the loaded axis ``side`` (towards + when ``up``) came from."""
    loaded = np.zeros(3)
    loaded[side] = 1.0 if up else -1.0
    in_file = z_up_rotation(read_up_axis).T @ loaded
    index = int(np.argmax(np.abs(in_file)))
    return f"{'+' if in_file[index] > 0 else '-'}{'xyz'[index]}"
