"""No holes: rays aimed exactly at the edges and corners that triangles share must hit one of those
triangles, on a tiled ground plane and from inside closed meshes, however float32 rounds them.

The kernel's default mode let up to 14% of such rays through (figures in docs/reliability.md) until
scenes were built in its robust mode."""

import numpy as np
import pytest
import trimesh

from support.meshes import build

pytestmark = pytest.mark.quick

GRID_CELLS = 32


def ground_grid():
    """Unit cells on z = 0 over [0, 32] x [0, 32], each split along its diagonal."""
    side = GRID_CELLS + 1
    x, y = np.meshgrid(np.arange(side), np.arange(side))
    vertices = np.stack([x.ravel(), y.ravel(), np.zeros(side * side)], axis=1)
    corner = (np.arange(GRID_CELLS)[None, :] + side * np.arange(GRID_CELLS)[:, None]).ravel()
    a, b, c, d = corner, corner + 1, corner + side + 1, corner + side
    indices = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return vertices, indices


def grid_targets():
    """Every inner corner, and 31 points along every inner edge and every diagonal."""
    inner = np.arange(1, GRID_CELLS)
    x, y = np.meshgrid(inner, inner)
    corners = np.stack([x.ravel(), y.ravel()], axis=1)
    steps = np.arange(1, 32) / 32
    start_x, start_y = np.meshgrid(np.arange(GRID_CELLS), np.arange(GRID_CELLS))
    cells = np.stack([start_x.ravel(), start_y.ravel()], axis=1)
    along = [
        cells[cells[:, 1] > 0][:, None, :] + steps[:, None] * [1, 0],  # edges along x
        cells[cells[:, 0] > 0][:, None, :] + steps[:, None] * [0, 1],  # edges along y
        cells[:, None, :] + steps[:, None] * [1, 1],  # diagonals
    ]
    points = np.concatenate([corners] + [edge.reshape(-1, 2) for edge in along])
    return np.column_stack([points, np.zeros(len(points))])


def shared_features(mesh):
    """The corners of a mesh and 7 points along each of its edges."""
    ends = mesh.vertices[mesh.edges_unique]
    steps = np.arange(1, 8)[:, None] / 8
    along = ends[:, None, 0] + steps * (ends[:, None, 1] - ends[:, None, 0])
    return np.concatenate([mesh.vertices, along.reshape(-1, 3)])


def misses(vertices, indices, origin, targets):
    lidar = build(vertices, indices, np.zeros(len(indices)))
    origins = np.tile(np.asarray(origin, np.float64), (len(targets), 1))
    rows = lidar.scan_with_info(origins, targets - origins)
    return int(np.isnan(rows[:, 0]).sum()), len(targets)


def holes(reason):
    return pytest.mark.xfail(strict=True, reason=reason)


@pytest.mark.parametrize(
    "sensor",
    [
        pytest.param([16, 16, 2], id="high above a corner"),
        pytest.param([16, 7.3, 2], id="above a grid line"),
        pytest.param([16, 5, 0.7], id="low above a grid line"),
        pytest.param([13, 13, 0.01], id="just above a corner"),
    ],
)
def test_rays_at_shared_edges_and_corners_of_a_ground_grid_all_hit(sensor):
    missed, cast = misses(*ground_grid(), sensor, grid_targets())
    assert missed == 0, f"{missed} of {cast} rays passed through the ground"


def random_directions(count, seed):
    directions = np.random.default_rng(seed).normal(size=(count, 3))
    return directions / np.linalg.norm(directions, axis=1, keepdims=True)


CLOSED_MESHES = {
    "cube": trimesh.creation.box(),
    "sphere of 1280 triangles": trimesh.creation.icosphere(subdivisions=3),
    "sphere of 20480 triangles": trimesh.creation.icosphere(subdivisions=5),
}


@pytest.mark.parametrize(
    "name, origin, aims",
    [
        ("cube", [0, 0, 0], "features"),
        ("cube", [0.1, 0.2, -0.3], "features"),
        ("cube", [0.3, -0.45, 0.1], "anywhere"),
        ("sphere of 1280 triangles", [0, 0, 0], "features"),
        ("sphere of 1280 triangles", [0.1, 0.2, -0.3], "features"),
        ("sphere of 1280 triangles", [0.3, -0.3, 0.3], "anywhere"),
        pytest.param(
            "sphere of 20480 triangles", [0.1, 0.2, -0.3], "features",
            marks=holes("37 of 225282 rays pass through exact corners, also in the robust "
                        "mode (16823 in the default mode)"),
        ),
    ],
)
def test_rays_from_inside_a_closed_mesh_all_hit(name, origin, aims):
    mesh = CLOSED_MESHES[name]
    if aims == "features":
        targets = shared_features(mesh)
    else:
        targets = np.asarray(origin) + random_directions(100_000, seed=len(name))
    missed, cast = misses(mesh.vertices, mesh.faces, origin, targets)
    assert missed == 0, f"{missed} of {cast} rays left the closed {name}"
