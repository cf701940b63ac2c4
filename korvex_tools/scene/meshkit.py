"""Vectorised mesh building: many transformed copies of small templates at once.

A template is (V, 3) float64 vertices with (F, 3) int64 faces. ``MeshBuilder``
collects blocks of instances (or of tessellated quads) with one object id per
instance and an optional class id per triangle, and joins them at the end.
The templates are made on first use and kept, read-only, for every later one.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from .trimesh_import import import_trimesh


@dataclass(frozen=True)
class Template:
    vertices: np.ndarray
    faces: np.ndarray

    def rotated_x(self, degrees: float) -> Template:
        """The template turned about +x (for instance a z-axis cylinder laid along y)."""
        c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
        rotation = np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])
        return Template(self.vertices @ rotation.T, self.faces)


def _kept(template: Template) -> Template:
    """``template`` with read-only arrays, safe to hand out again and again from a cache."""
    template.vertices.setflags(write=False)
    template.faces.setflags(write=False)
    return template


@functools.cache
def box_template() -> Template:
    """Unit cube [-0.5, 0.5]^3: 8 vertices, 12 triangles."""
    corners = np.array(
        [[x, y, z] for z in (-0.5, 0.5) for y in (-0.5, 0.5) for x in (-0.5, 0.5)], dtype=np.float64
    )
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    faces = [tri for a, b, c, d in quads for tri in ((a, b, c), (a, c, d))]
    return _kept(Template(corners, np.array(faces, dtype=np.int64)))


@functools.cache
def cylinder_template(segments: int) -> Template:
    """Unit cylinder: radius 1 around +z, from z = 0 to z = 1, both ends capped.

    4 * segments - 4 triangles.
    """
    angle = np.linspace(0.0, 2 * np.pi, segments, endpoint=False)
    ring = np.stack([np.cos(angle), np.sin(angle)], axis=1)
    vertices = np.concatenate([np.c_[ring, np.zeros(segments)], np.c_[ring, np.ones(segments)]])
    k = np.arange(segments)
    nxt = (k + 1) % segments
    sides = np.concatenate([np.c_[k, nxt, nxt + segments], np.c_[k, nxt + segments, k + segments]])
    fan = np.arange(1, segments - 1)
    bottom = np.c_[np.zeros_like(fan), fan + 1, fan]
    top = np.c_[np.full_like(fan, segments), fan + segments, fan + 1 + segments]
    return _kept(Template(vertices, np.concatenate([sides, bottom, top]).astype(np.int64)))


@functools.cache
def sphere_template(subdivisions: int) -> Template:
    """Unit icosphere: 20 * 4**subdivisions triangles."""
    trimesh = import_trimesh()

    sphere = trimesh.creation.icosphere(subdivisions=subdivisions, radius=1.0)
    return _kept(
        Template(
            np.array(sphere.vertices, dtype=np.float64), np.array(sphere.faces, dtype=np.int64)
        )
    )


def grid_faces(nu: int, nv: int) -> np.ndarray:
    """(2 * nu * nv, 3) int64 faces of an (nu + 1) x (nv + 1) vertex grid in row-major order."""
    i, j = np.meshgrid(np.arange(nv), np.arange(nu), indexing="ij")
    a = (i * (nu + 1) + j).reshape(-1)
    b, c, d = a + 1, a + nu + 2, a + nu + 1
    return np.concatenate([np.c_[a, b, c], np.c_[a, c, d]]).astype(np.int64)


def yaw_rotations(yaw_deg: npt.ArrayLike) -> np.ndarray:
    """(K, 3, 3) float64 rotations about +z."""
    yaw = np.radians(np.asarray(yaw_deg, dtype=np.float64))
    c, s = np.cos(yaw), np.sin(yaw)
    zero, one = np.zeros_like(c), np.ones_like(c)
    return np.stack(
        [np.stack([c, -s, zero], -1), np.stack([s, c, zero], -1), np.stack([zero, zero, one], -1)],
        -2,
    )


@dataclass
class MeshBuilder:
    """Collects triangle blocks; ``build`` joins them into the arrays of a Scene."""

    _vertices: list[np.ndarray] = field(default_factory=list)
    _faces: list[np.ndarray] = field(default_factory=list)
    _objects: list[np.ndarray] = field(default_factory=list)
    _classes: list[np.ndarray] = field(default_factory=list)
    _vertex_count: int = 0

    @property
    def triangle_count(self) -> int:
        return sum(len(f) for f in self._faces)

    def add_instances(
        self,
        template: Template,
        object_ids: npt.ArrayLike,
        offsets: npt.ArrayLike,
        scales: npt.ArrayLike | None = None,
        yaw_deg: npt.ArrayLike | None = None,
        class_id: int = 0,
    ) -> None:
        """K copies of ``template``: scaled by (K, 3), turned by (K,) yaw, moved by (K, 3)."""
        offsets = np.asarray(offsets, dtype=np.float64).reshape(-1, 3)
        count = len(offsets)
        if count == 0:
            return
        vertices = np.broadcast_to(template.vertices, (count, *template.vertices.shape))
        if scales is not None:
            vertices = vertices * np.asarray(scales, dtype=np.float64).reshape(-1, 1, 3)
        if yaw_deg is not None:
            vertices = np.einsum("kij,kvj->kvi", yaw_rotations(yaw_deg), vertices)
        vertices = vertices + offsets[:, None, :]
        self._add(vertices, template.faces, np.asarray(object_ids), class_id)

    def add_quads(
        self,
        corners: npt.ArrayLike,
        u_edges: npt.ArrayLike,
        v_edges: npt.ArrayLike,
        object_ids: npt.ArrayLike,
        nu: int = 1,
        nv: int = 1,
        class_id: int = 0,
    ) -> None:
        """K parallelograms corner + a*u + b*v, each cut into nu x nv cells of 2 triangles."""
        corners = np.asarray(corners, dtype=np.float64).reshape(-1, 3)
        if len(corners) == 0:
            return
        a_grid, b_grid = np.meshgrid(np.linspace(0, 1, nu + 1), np.linspace(0, 1, nv + 1))
        a, b = a_grid.reshape(-1), b_grid.reshape(-1)
        u = np.asarray(u_edges, dtype=np.float64).reshape(-1, 1, 3)
        v = np.asarray(v_edges, dtype=np.float64).reshape(-1, 1, 3)
        vertices = corners[:, None, :] + a[None, :, None] * u + b[None, :, None] * v
        self._add(vertices, grid_faces(nu, nv), np.asarray(object_ids), class_id)

    def _add(
        self, vertices: np.ndarray, faces: np.ndarray, object_ids: np.ndarray, class_id: int
    ) -> None:
        count, per_instance = vertices.shape[0], vertices.shape[1]
        bases = self._vertex_count + np.arange(count, dtype=np.int64) * per_instance
        self._vertices.append(vertices.reshape(-1, 3).astype(np.float32))
        self._faces.append((faces[None, :, :] + bases[:, None, None]).reshape(-1, 3))
        self._objects.append(
            np.repeat(np.broadcast_to(object_ids, (count,)).astype(np.int32), len(faces))
        )
        self._classes.append(np.full(count * len(faces), class_id, dtype=np.int32))
        self._vertex_count += count * per_instance

    def build(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(N, 3) float32 vertices, (M, 3) uint32 indices, (M,) int32 object ids and class ids."""
        if not self._faces:
            return (
                np.zeros((0, 3), np.float32),
                np.zeros((0, 3), np.uint32),
                np.zeros(0, np.int32),
                np.zeros(0, np.int32),
            )
        return (
            np.concatenate(self._vertices),
            np.concatenate(self._faces).astype(np.uint32),
            np.concatenate(self._objects),
            np.concatenate(self._classes),
        )
