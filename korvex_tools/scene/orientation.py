"""Does a loaded scene lie on its side? A check of the triangles' normals made once after loading.

A file read with the wrong up axis (a glTF file written +Z up by a tool that ignores glTF's +Y,
an OBJ written +Y up) turns its ground into a wall. Its signature, in the loaded +Z-up frame:

* more of the triangle area faces one level axis (x or y) than faces up, and clearly more than
  faces the other level axis: walls face x and y alike, while a ground, a floor or roofs face
  one way only;
* the scene is thin along that axis next to its height: the ground's old horizontal extent is
  now vertical, its old height now level.

A scene upright has its ground and roofs facing up; a tower or a street canyon has much area
facing level axes but is no thinner along them than it is tall, or faces both alike. A lone
wall, or a few triangles, could be either, so a scene of fewer than a hundred triangles is taken
as it is read.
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
    corners = np.asarray(vertices, dtype=np.float64)[np.asarray(indices, dtype=np.int64)]
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    areas = np.linalg.norm(normals, axis=1)
    total = areas.sum()
    if not total > 0:
        return None
    with np.errstate(invalid="ignore", divide="ignore"):
        facing = np.abs(normals) >= _FACING * areas[:, None]  # (M, 3): which axis each faces
    facing &= areas[:, None] > 0
    faced = (areas[:, None] * facing).sum(axis=0)
    side = int(np.argmax(faced[:2]))
    extent = corners.reshape(-1, 3).max(axis=0) - corners.reshape(-1, 3).min(axis=0)
    if not (
        faced[side] >= SIDE_SHARE * total
        and faced[side] > DOMINANCE * max(faced[2], faced[1 - side])
        and extent[side] <= THINNESS * extent[2]
    ):
        return None
    axis_name = "xy"[side]
    reason = (
        f"the scene looks to lie on its side: {100 * faced[side] / total:.0f}% of its triangle "
        f"area faces ±{axis_name} and {100 * faced[2] / total:.0f}% faces up"
    )
    return SideView(reason, _file_up_axis(corners, areas, facing[:, side], side, read_up_axis))


def _file_up_axis(
    corners: np.ndarray, areas: np.ndarray, facing: np.ndarray, side: int, read_up_axis: str
) -> str:
    """The file's axis along the loaded ``side`` axis, pointing from what faces it (a ground, at
    the bottom) towards the rest of the scene (what stands on it)."""
    centres = corners[:, :, side].mean(axis=1)
    flat, rest = areas * facing, areas * ~facing
    up = 1.0
    if flat.sum() > 0 and rest.sum() > 0:
        up = 1.0 if np.average(centres, weights=rest) >= np.average(centres, weights=flat) else -1.0
    loaded = np.zeros(3)
    loaded[side] = up
    in_file = z_up_rotation(read_up_axis).T @ loaded
    index = int(np.argmax(np.abs(in_file)))
    return f"{'+' if in_file[index] > 0 else '-'}{'xyz'[index]}"
