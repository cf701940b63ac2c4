"""Hit details ray by ray, named as a raycasting scene names them: t_hit, primitive_ids, normals.

``cast_rays(lidar, rays)`` takes rays as (..., 6) float32 arrays (origin, then direction) or as
origins and directions apart, casts them on the Lidar's own pool in one native scan, counted in
its statistics as ``scan_with_info`` counts them, and gives per ray the distance, the triangle,
its normal, the object and the label, in the rays' own shape.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .._errors import ToolsError

if TYPE_CHECKING:
    import numpy.typing as npt

    import korvex


@dataclass(frozen=True)
class RayHits:
    """What each of the rays (shape ``...``) hit; a miss has NaN and -1.

    t_hit (...) float32: the hit's ray parameter, its distance for a unit direction; NaN on a miss.
    primitive_ids (...) int32: the triangle hit (its row of the Lidar's indices); -1 on a miss.
    primitive_normals (..., 3) float32: the unit normal of that triangle, by default its own
        (v1 - v0) x (v2 - v0), which on a back face points away from the ray; NaN on a miss.
    geometry_ids (...) int32: the object id (the triangle's ``prim_obj_ids``); -1 on a miss.
    labels (...) int32: the label, as ``scan_with_info`` gives it; -1 on a miss.
    points (..., 3) float32: the hit point, t_hit * direction + origin; NaN on a miss.
    """

    t_hit: np.ndarray
    primitive_ids: np.ndarray
    primitive_normals: np.ndarray
    geometry_ids: np.ndarray
    labels: np.ndarray
    points: np.ndarray


def cast_rays(
    lidar: korvex.Lidar,
    rays: npt.ArrayLike,
    dirs: npt.ArrayLike | None = None,
    *,
    max_range: float = math.inf,
    face_ray: bool = False,
) -> RayHits:
    """Casts ``rays`` (..., 6): origin and direction; or ``rays`` the (..., 3) origins and ``dirs``
    the (..., 3) directions. Each is an array, or a tensor on the CPU with a ``numpy()`` method
    (Open3D's, PyTorch's), of any float type. A direction need not be of unit length: ``t_hit``
    counts in its length. A hit beyond ``max_range`` (in the same units) is counted, then reported
    as a miss. ``face_ray=True`` turns every normal to face the ray's origin, as the realism models
    use it.
    """
    from .._details import scan_details

    origins, directions = _rays(rays, dirs)
    shape = origins.shape[:-1]
    found = scan_details(
        lidar,
        origins.reshape(-1, 3),
        directions.reshape(-1, 3),
        max_range=max_range,
        face_ray=face_ray,
    )
    return RayHits(
        t_hit=found["distance"].reshape(shape),
        primitive_ids=found["triangle"].reshape(shape),
        primitive_normals=found["normal"].reshape(*shape, 3),
        geometry_ids=found["object"].reshape(shape),
        labels=found["label"].reshape(shape),
        points=found["rows"][:, :3].reshape(*shape, 3),
    )


def _rays(rays: npt.ArrayLike, dirs: npt.ArrayLike | None) -> tuple[np.ndarray, np.ndarray]:
    """The origins and directions, each (..., 3) float32 and C-contiguous."""
    given = _array(rays)
    if dirs is None:
        if given.ndim < 1 or given.shape[-1] != 6:
            raise ToolsError(
                f"rays must have shape (..., 6): an origin and a direction each, not {given.shape}"
            )
        return _float32(given[..., :3]), _float32(given[..., 3:])
    directions = _array(dirs)
    if given.ndim < 1 or given.shape[-1] != 3 or given.shape != directions.shape:
        raise ToolsError(
            "origins and dirs must have one shape (..., 3), "
            f"not {given.shape} and {directions.shape}"
        )
    return _float32(given), _float32(directions)


def _array(values: object) -> np.ndarray:
    """An array, or a tensor on the CPU (Open3D's, PyTorch's), whose ``numpy()`` gives its values:
    NumPy would take such a tensor for one object."""
    to_numpy = getattr(values, "numpy", None)
    if callable(to_numpy):
        values = to_numpy()
    return np.asarray(values)


def _float32(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float32)
