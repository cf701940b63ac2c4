"""Holes: rays aimed exactly at the edges and corners that triangles share, on a tiled ground seen
from above a grid vertex and a grid line, and from inside closed meshes (a cube, spheres). Every
ray should hit; each engine's misses are counted side by side. The scenes are those of
tests/reliability/test_holes.py."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

GRID_CELLS = 32


def ground_grid() -> tuple[np.ndarray, np.ndarray]:
    side = GRID_CELLS + 1
    x, y = np.meshgrid(np.arange(side), np.arange(side))
    vertices = np.stack([x.ravel(), y.ravel(), np.zeros(side * side)], axis=1)
    corner = (np.arange(GRID_CELLS)[None, :] + side * np.arange(GRID_CELLS)[:, None]).ravel()
    a, b, c, d = corner, corner + 1, corner + side + 1, corner + side
    return vertices, np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])


def grid_targets() -> np.ndarray:
    inner = np.arange(1, GRID_CELLS)
    x, y = np.meshgrid(inner, inner)
    corners = np.stack([x.ravel(), y.ravel()], axis=1)
    steps = np.arange(1, 32) / 32
    start_x, start_y = np.meshgrid(np.arange(GRID_CELLS), np.arange(GRID_CELLS))
    cells = np.stack([start_x.ravel(), start_y.ravel()], axis=1)
    along = [cells[cells[:, 1] > 0][:, None, :] + steps[:, None] * [1, 0],
             cells[cells[:, 0] > 0][:, None, :] + steps[:, None] * [0, 1],
             cells[:, None, :] + steps[:, None] * [1, 1]]
    points = np.concatenate([corners] + [edge.reshape(-1, 2) for edge in along])
    return np.column_stack([points, np.zeros(len(points))])


def shared_features(mesh: Any) -> np.ndarray:
    ends = mesh.vertices[mesh.edges_unique]
    steps = np.arange(1, 8)[:, None] / 8
    along = ends[:, None, 0] + steps * (ends[:, None, 1] - ends[:, None, 0])
    return np.concatenate([mesh.vertices, along.reshape(-1, 3)])


def cases() -> list[tuple[str, np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """(name, vertices, indices, origin, targets) of each no-holes scene."""
    import trimesh

    vertices, indices = ground_grid()
    targets = grid_targets()
    out = [(f"ground grid, sensor {where}", vertices, indices, np.array(origin, float), targets)
           for where, origin in (("high above a corner", [16, 16, 2]),
                                 ("above a grid line", [16, 7.3, 2]),
                                 ("just above a corner", [13, 13, 0.01]))]
    for name, mesh in (("cube", trimesh.creation.box()),
                       ("sphere of 1280 triangles", trimesh.creation.icosphere(subdivisions=3)),
                       ("sphere of 20480 triangles", trimesh.creation.icosphere(subdivisions=5))):
        for origin in ([0, 0, 0], [0.1, 0.2, -0.3]):
            out.append((f"inside the {name}, from {origin}", mesh.vertices, mesh.faces,
                        np.array(origin, float), shared_features(mesh)))
    return out


def korvex_misses(vertices, indices, origins, dirs) -> int:
    import korvex

    lidar = korvex.Lidar(vertices.astype(np.float32), indices.astype(np.uint32),
                         np.zeros(len(indices), np.int32))
    return int(np.isnan(lidar.scan_with_info(origins, dirs)[:, 0]).sum())


def open3d_misses(vertices, indices, origins, dirs) -> int:
    import open3d as o3d

    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.core.Tensor.from_numpy(vertices.astype(np.float32)),
                        o3d.core.Tensor.from_numpy(indices.astype(np.uint32)))
    rays = np.ascontiguousarray(np.concatenate([origins, dirs], 1), np.float32)
    answer = scene.cast_rays(o3d.core.Tensor.from_numpy(rays))
    return int((~np.isfinite(answer["t_hit"].numpy())).sum())


def trimesh_misses(vertices, indices, origins, dirs) -> int:
    import trimesh
    from trimesh.ray.ray_pyembree import RayMeshIntersector

    mesh = trimesh.Trimesh(vertices=vertices, faces=indices, process=False, validate=False)
    first = RayMeshIntersector(mesh).intersects_first(origins.astype(np.float64),
                                                      dirs.astype(np.float64))
    return int((first < 0).sum())


ENGINES: dict[str, Callable[..., int]] = {"korvex": korvex_misses, "open3d": open3d_misses,
                                          "trimesh+embreex": trimesh_misses}


def measure_holes(peers: dict[str, str]) -> list[dict[str, Any]]:
    """Rays cast and rays missed per scene and engine (None: engine not available)."""
    available = {"korvex": True, "open3d": peers.get("open3d") == "ok",
                 "trimesh+embreex": peers.get("trimesh") == "ok"}
    rows = []
    for name, vertices, indices, origin, targets in cases():
        origins = np.tile(origin.astype(np.float32), (len(targets), 1))
        dirs = (targets - origin).astype(np.float32)
        row: dict[str, Any] = {"scene": name, "rays": len(targets)}
        for engine, misses in ENGINES.items():
            row[engine] = misses(vertices, indices, origins, dirs) if available[engine] else None
        rows.append(row)
    return rows
