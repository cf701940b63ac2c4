"""cast_rays: each ray's distance, triangle, normal, object and label, as a raycasting scene gives
them, checked against a NumPy ray-triangle test and, where it is installed, Open3D itself."""

import numpy as np
import pytest
import trimesh

import korvex
from korvex_tools import ToolsError, cast_rays


def street_meshes():
    """Three closed meshes wound outward (their normals point out): a ground slab, a box, a ball."""
    return [
        trimesh.creation.box(
            (40.0, 40.0, 1.0), trimesh.transformations.translation_matrix([0, 0, -0.5])
        ),
        trimesh.creation.box(
            (4.0, 2.0, 1.5), trimesh.transformations.translation_matrix([5, 0, 0.95])
        ),
        trimesh.creation.icosphere(1, 1.5).apply_translation([-4, 3, 2]),
    ]


def lidar_of(meshes):
    vertices, indices, objects, offset = [], [], [], 0
    for number, mesh in enumerate(meshes):
        vertices.append(mesh.vertices)
        indices.append(mesh.faces + offset)
        objects.append(np.full(len(mesh.faces), number))
        offset += len(mesh.vertices)
    lidar = korvex.Lidar(
        np.concatenate(vertices).astype(np.float32),
        np.concatenate(indices).astype(np.uint32),
        np.concatenate(objects).astype(np.int32),
    )
    lidar.set_semantics([{"id": i, "name": f"Object_{i}"} for i in range(len(meshes))])
    lidar.set_class_rules(
        [{"label": 7, "Parent": "^Object_1$"}, {"label": 3, "Parent": "^Object_"}]
    )
    return lidar, np.concatenate(vertices), np.concatenate(indices)


def random_rays(count=2000, seed=5):
    """(count, 6) float32 rays: from above and around the meshes toward them, from inside the box
    and the ball (which hit back faces), and some pointing away; directions not of unit length."""
    rng = np.random.default_rng(seed)
    origins = rng.uniform([-15, -15, 0.5], [15, 15, 8], (count, 3))
    near_box = (np.abs(origins - [5, 0, 0.95]) < [2.5, 1.5, 1.25]).all(axis=1)
    near_ball = np.linalg.norm(origins - [-4, 3, 2], axis=1) < 2
    origins[near_box | near_ball, 2] = 8.0
    origins[: count // 8] = [5, 0, 0.95]
    origins[count // 8 : count // 4] = [-4, 3, 2]
    targets = rng.uniform([-8, -4, -0.2], [8, 6, 3], (count, 3))
    dirs = (targets - origins) * rng.uniform(0.2, 3.0, (count, 1))
    dirs[count // 4 : count // 4 + 50] = rng.normal(size=(50, 3)) + [0, 0, 5]
    return np.hstack([origins, dirs]).astype(np.float32)


def reference(vertices, indices, rays):
    """The nearest hit of every ray by a float64 ray-triangle test over all triangles: (t, triangle,
    unit winding normal); t is inf and the triangle -1 on a miss."""
    corners = vertices[indices].astype(np.float64)
    v0, e1, e2 = corners[:, 0], corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
    origins, dirs = rays[:, None, :3].astype(np.float64), rays[:, None, 3:].astype(np.float64)
    p = np.cross(dirs, e2)
    det = np.einsum("rtk,tk->rt", p, e1)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = origins - v0
        u = np.einsum("rtk,rtk->rt", s, p) / det
        q = np.cross(s, e1)
        v = np.einsum("rtk,rtk->rt", q, dirs) / det
        t = np.einsum("rtk,tk->rt", q, e2) / det
    inside = (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 0) & (np.abs(det) > 1e-12)
    t = np.where(inside, t, np.inf)
    nearest = t.argmin(axis=1)
    t_hit = t[np.arange(len(rays)), nearest]
    triangle = np.where(np.isfinite(t_hit), nearest, -1)
    normals = np.cross(e1, e2)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    return t_hit, triangle, normals[nearest]


@pytest.fixture(scope="module")
def street():
    return lidar_of(street_meshes())


def test_distances_triangles_and_normals_are_those_of_a_ray_triangle_test(street):
    lidar, vertices, indices = street
    rays = random_rays()
    hits = cast_rays(lidar, rays)
    t_hit, triangle, normals = reference(vertices, indices, rays)
    found = np.isfinite(t_hit)
    assert 1500 < found.sum() < len(rays)
    np.testing.assert_array_equal(hits.primitive_ids, triangle)
    np.testing.assert_allclose(hits.t_hit[found], t_hit[found], rtol=1e-5)
    np.testing.assert_allclose(hits.primitive_normals[found], normals[found], atol=1e-5)
    expected_points = rays[found, :3] + t_hit[found, None] * rays[found, 3:]
    np.testing.assert_allclose(hits.points[found], expected_points, atol=1e-4)
    assert np.isnan(hits.t_hit[~found]).all() and np.isnan(hits.primitive_normals[~found]).all()
    assert np.isnan(hits.points[~found]).all()
    assert (hits.geometry_ids[~found] == -1).all() and (hits.labels[~found] == -1).all()


def test_back_faces_keep_their_own_normal_unless_turned_to_face_the_ray(street):
    lidar, _, _ = street
    rays = random_rays()
    own = cast_rays(lidar, rays)
    turned = cast_rays(lidar, rays, face_ray=True)
    found = own.primitive_ids >= 0
    facing = np.einsum("ij,ij->i", own.primitive_normals[found], rays[found, 3:])
    # The rays from inside the box and the ball see the back of their faces, the others the front.
    inside = np.zeros(len(rays), bool)
    inside[: len(rays) // 4] = True
    assert (facing[inside[found]] > 0).all() and (facing[~inside[found]] < 0).all()
    sign = np.where(facing > 0, -1, 1).astype(np.float32)[:, None]
    np.testing.assert_array_equal(
        turned.primitive_normals[found], own.primitive_normals[found] * sign
    )
    for name in ("t_hit", "primitive_ids", "geometry_ids", "labels", "points"):
        assert getattr(turned, name).tobytes() == getattr(own, name).tobytes(), name


def test_objects_labels_and_counters_are_those_of_scan_with_info(street):
    lidar, _, _ = street
    rays = random_rays()
    lidar.get_and_reset_stats()
    rows = lidar.scan_with_info(
        np.ascontiguousarray(rays[:, :3]), np.ascontiguousarray(rays[:, 3:])
    )
    stats = lidar.get_and_reset_stats()
    hits = cast_rays(lidar, rays)
    assert lidar.get_and_reset_stats() == stats
    found = ~np.isnan(rows[:, 0])
    assert hits.points.tobytes() == np.ascontiguousarray(rows[:, :3]).tobytes()
    np.testing.assert_array_equal(hits.geometry_ids[found], rows[found, 3].astype(np.int32))
    np.testing.assert_array_equal(hits.labels[found], rows[found, 4].astype(np.int32))
    assert set(np.unique(hits.labels[found]).tolist()) == {3, 7}


def test_rays_of_any_shape_or_apart_give_the_same_hits(street):
    lidar, _, _ = street
    rays = random_rays(count=600)
    flat = cast_rays(lidar, rays)
    grid = cast_rays(lidar, rays.reshape(20, 30, 6).astype(np.float64))
    apart = cast_rays(lidar, rays[:, :3].tolist(), rays[:, 3:].tolist())
    for name in ("t_hit", "primitive_ids", "geometry_ids", "labels"):
        assert getattr(grid, name).shape == (20, 30)
        assert getattr(grid, name).dtype == getattr(flat, name).dtype
        assert getattr(grid, name).tobytes() == getattr(flat, name).tobytes()
        assert getattr(apart, name).tobytes() == getattr(flat, name).tobytes()
    assert grid.primitive_normals.shape == grid.points.shape == (20, 30, 3)
    assert grid.primitive_normals.tobytes() == apart.primitive_normals.tobytes()
    empty = cast_rays(lidar, np.zeros((0, 6)))
    assert empty.t_hit.shape == (0,) and empty.primitive_normals.shape == (0, 3)


def test_hits_beyond_the_range_are_misses(street):
    lidar, _, _ = street
    down = np.array([[0, 0, 10, 0, 0, -1], [0, 0, 3, 0, 0, -1]], np.float32)
    hits = cast_rays(lidar, down, max_range=5.0)
    assert np.isnan(hits.t_hit[0]) and hits.primitive_ids[0] == -1
    assert hits.t_hit[1] == 3.0 and hits.geometry_ids[1] == 0


RAYS = "rays must have shape (..., 6): an origin and a direction each, not "
APART = "origins and dirs must have one shape (..., 3), not "


@pytest.mark.parametrize(
    "rays, dirs, message",
    [
        (np.zeros((4, 3)), None, RAYS + "(4, 3)"),
        (np.float32(1), None, RAYS + "()"),
        (np.zeros((4, 3)), np.zeros((5, 3)), APART + "(4, 3) and (5, 3)"),
        (np.zeros((4, 6)), np.zeros((4, 6)), APART + "(4, 6) and (4, 6)"),
    ],
)
def test_malformed_rays_are_refused(street, rays, dirs, message):
    with pytest.raises(ToolsError) as raised:
        cast_rays(street[0], rays, dirs)
    assert str(raised.value) == message


def test_a_range_that_is_not_positive_is_refused(street):
    with pytest.raises(ValueError, match=r"^max_range must be a positive number$"):
        cast_rays(street[0], np.zeros((1, 6)), max_range=0.0)


def test_hits_match_open3d_raycasting_scene():
    o3d = pytest.importorskip("open3d")
    meshes = street_meshes()
    lidar, _, _ = lidar_of(meshes)
    scene = o3d.t.geometry.RaycastingScene()
    first_triangle = np.cumsum([0] + [len(mesh.faces) for mesh in meshes])
    for number, mesh in enumerate(meshes):
        added = scene.add_triangles(
            o3d.core.Tensor(mesh.vertices.astype(np.float32)),
            o3d.core.Tensor(mesh.faces.astype(np.uint32)),
        )
        assert added == number
    rays = random_rays()
    theirs = {key: value.numpy() for key, value in scene.cast_rays(o3d.core.Tensor(rays)).items()}
    ours = cast_rays(lidar, rays)
    from_tensor = cast_rays(lidar, o3d.core.Tensor(rays))
    assert from_tensor.primitive_normals.tobytes() == ours.primitive_normals.tobytes()
    assert from_tensor.t_hit.tobytes() == ours.t_hit.tobytes()
    found = np.isfinite(theirs["t_hit"])
    np.testing.assert_array_equal(ours.primitive_ids >= 0, found)
    np.testing.assert_allclose(ours.t_hit[found], theirs["t_hit"][found], rtol=1e-6)
    np.testing.assert_array_equal(ours.geometry_ids[found], theirs["geometry_ids"][found])
    # Open3D counts triangles within each mesh, the Lidar across all of them.
    local = ours.primitive_ids[found] - first_triangle[ours.geometry_ids[found]]
    np.testing.assert_array_equal(local, theirs["primitive_ids"][found])
    np.testing.assert_allclose(
        ours.primitive_normals[found], theirs["primitive_normals"][found], atol=1e-6
    )
