"""Building a Lidar from a mesh, refusing malformed meshes, and tearing it down."""

import gc

import numpy as np
import pytest

import korvex
from support.meshes import available_cpus, build, cpu_affinity, wall_mesh
from support.reliability import run_isolated, worker_thread_count

V_MSG = "vertices must be Nx3 float32"
I_MSG = "indices must be Mx3 uint32"
P_MSG = "prim_obj_ids must be length M (tri count)"

GOOD_V = np.zeros((3, 3), np.float32)
GOOD_I = np.array([[0, 1, 2]], np.uint32)
GOOD_P = np.array([7], np.int32)


@pytest.mark.parametrize(
    "vertices, indices, ids, message",
    [
        (np.zeros((3, 4)), GOOD_I, GOOD_P, V_MSG),
        (np.zeros(3), GOOD_I, GOOD_P, V_MSG),
        (np.zeros((3, 3, 1)), GOOD_I, GOOD_P, V_MSG),
        (5.0, GOOD_I, GOOD_P, V_MSG),
        (np.zeros((3, 4)), np.zeros((1, 2)), GOOD_P, V_MSG),
        (GOOD_V, np.zeros((1, 2)), GOOD_P, I_MSG),
        (GOOD_V, np.zeros(3), GOOD_P, I_MSG),
        (GOOD_V, np.zeros((1, 2)), np.zeros(5), I_MSG),
        (GOOD_V, GOOD_I, np.zeros(2), P_MSG),
        (GOOD_V, GOOD_I, np.zeros((1, 1)), P_MSG),
        (GOOD_V, GOOD_I, np.zeros(0), P_MSG),
    ],
)
def test_malformed_mesh_is_refused_with_the_first_failing_check(vertices, indices, ids, message):
    with pytest.raises(RuntimeError) as raised:
        korvex.Lidar(vertices, indices, ids)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "vertices, indices, message",
    [
        (GOOD_V, [[0, 1, 3]], "indices row 0 refers to vertex 3, but vertices has only 3 rows"),
        (
            GOOD_V,
            [[0, 1, 2], [2, 1, 9]],
            "indices row 1 refers to vertex 9, but vertices has only 3 rows",
        ),
        (
            np.zeros((0, 3)),
            [[0, 0, 0]],
            "indices row 0 refers to vertex 0, but vertices has only 0 rows",
        ),
        # int64 -1 becomes 4294967295 through the unsafe cast to uint32.
        (
            GOOD_V,
            np.array([[0, -1, 2]], np.int64),
            "indices row 0 refers to vertex 4294967295, but vertices has only 3 rows",
        ),
    ],
)
def test_vertex_index_out_of_range_never_reaches_the_kernel(vertices, indices, message):
    with pytest.raises(RuntimeError) as raised:
        korvex.Lidar(vertices, indices, np.zeros(len(indices), np.int32))
    assert str(raised.value) == message


# Enough triangles that construction copies and checks the arrays on the worker pool.
LARGE = 150_000


def large_strip(count=LARGE):
    """Triangle i at x = i % 500, y = i // 500, z = 5, its object id 3 * i - 7."""
    corner = np.stack([np.arange(count) % 500, np.arange(count) // 500, np.full(count, 5)], 1)
    vertices = np.repeat(corner.astype(np.float32), 3, axis=0)
    vertices[1::3, 0] += 0.9
    vertices[2::3, 1] += 0.9
    indices = np.arange(3 * count, dtype=np.uint32).reshape(count, 3)
    return vertices, indices, (3 * np.arange(count) - 7).astype(np.int32)


def rays_into(triangles):
    origins = np.stack(
        [triangles % 500 + 0.25, triangles // 500 + 0.25, np.zeros(len(triangles))], 1
    )
    dirs = np.tile([0.0, 0.0, 1.0], (len(triangles), 1))
    return origins.astype(np.float32), dirs.astype(np.float32)


@pytest.mark.parametrize("cpus", [1, None], ids=["one CPU", "all CPUs"])
@pytest.mark.parametrize(
    "bad_rows", [(0,), (70_001, 3), (LARGE - 1,), (149_000, 90_000, 140_000)], ids=str
)
def test_a_large_mesh_names_its_first_out_of_range_index_row(cpus, bad_rows):
    vertices, indices, ids = large_strip()
    for k, row in enumerate(bad_rows):
        indices[row, k % 3] = len(vertices) + k
    first = min(bad_rows)
    bad = len(vertices) + bad_rows.index(first)
    with cpu_affinity(cpus or available_cpus()), pytest.raises(RuntimeError) as raised:
        korvex.Lidar(vertices, indices, ids)
    assert str(raised.value) == (
        f"indices row {first} refers to vertex {bad}, but vertices has only {len(vertices)} rows"
    )


@pytest.mark.parametrize("cpus", [1, None], ids=["one CPU", "all CPUs"])
@pytest.mark.parametrize("strided", [False, True], ids=["contiguous ids", "strided ids"])
def test_a_large_mesh_keeps_every_triangle_and_object_id(cpus, strided):
    vertices, indices, ids = large_strip()
    if strided:
        ids = np.repeat(ids, 2)[::2]
        assert not ids.flags.c_contiguous
    with cpu_affinity(cpus or available_cpus()):
        lidar = korvex.Lidar(vertices, indices, ids)
    triangles = np.r_[0, 1, np.arange(2, LARGE, 977), LARGE - 1]
    rows = lidar.scan_with_info(*rays_into(triangles))
    np.testing.assert_array_equal(rows[:, 3], (3 * triangles - 7).astype(np.float32))
    np.testing.assert_allclose(rows[:, 2], 5.0)


def test_accepted_conversions_build_the_same_scene():
    vertices, indices, ids = wall_mesh()
    reference = build(vertices, indices, ids)
    converted = korvex.Lidar(
        vertices.astype(np.float64).tolist(), indices.astype(np.int64), ids.astype(np.float64)
    )
    origins = np.array([[1, 2, 0], [2, 1, 0]], np.float32)
    dirs = np.array([[0, 0, 1], [0, 0, 1]], np.float32)
    np.testing.assert_array_equal(
        reference.scan_with_info(origins, dirs), converted.scan_with_info(origins, dirs)
    )


def test_empty_mesh_builds_and_every_ray_misses():
    lidar = korvex.Lidar(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0))
    result = lidar.scan_with_info([[0, 0, 0]], [[0, 0, 1]])
    assert np.isnan(result).all()
    with pytest.raises(
        RuntimeError, match="^Geometry must be constructed before setting prim_class_ids$"
    ):
        lidar.set_prim_class_ids(np.zeros(0))


def test_new_lidar_is_empty(wall):
    stats = wall.get_and_reset_stats()
    assert stats.pop("label_hist") == {}
    assert set(stats.values()) == {0}
    assert wall.get_class_map() == {}
    # No semantics, rules or default label: a hit is unclassified and keeps -1.
    assert wall.scan_with_info([[1, 2, 0]], [[0, 0, 1]])[0, 4] == -1.0


def test_caller_arrays_are_not_referenced():
    vertices, indices, ids = wall_mesh()
    lidar = korvex.Lidar(vertices, indices, ids)
    vertices[:] = 1000
    indices[:] = 0
    ids[:] = 99
    del vertices, indices, ids
    gc.collect()
    row = lidar.scan_with_info([[1, 2, 0]], [[0, 0, 1]])[0]
    np.testing.assert_allclose(row[:4], [1, 2, 5, 0], atol=1e-5)


def test_object_ids_are_stored_unchanged():
    lidar = build(*wall_mesh(object_ids=(-5, 16777217)))
    rows = lidar.scan_with_info([[1, 2, 0], [2, 1, 0]], [[0, 0, 1], [0, 0, 1]])
    assert rows[0, 3] == -5.0
    assert rows[1, 3] == 16777216.0


def test_dropping_lidars_leaves_no_thread_behind():
    # In a process of its own, where no other Lidar keeps the kernel's build threads: they live
    # while a Lidar does, so the last one dropped takes them along with its workers.
    outcome = run_isolated(
        """
    import json
    import numpy as np
    from support.meshes import build, wall_mesh
    from support.reliability import thread_count, worker_thread_count

    start = thread_count()
    with_one_lidar = []
    for _ in range(200):
        lidar = build(*wall_mesh())
        lidar.scan_with_info(np.zeros((300, 3)), np.tile([0, 0, 1], (300, 1)))
        with_one_lidar.append(worker_thread_count())
        del lidar
    print(json.dumps({"threads gained": thread_count() - start,
                      "workers while a Lidar lives": sorted(set(with_one_lidar))}))
    """
    )
    assert outcome == {
        "threads gained": 0,
        "workers while a Lidar lives": [available_cpus() - 1],
    }


def test_the_kernels_build_threads_stay_while_a_lidar_lives_and_end_with_the_last():
    outcome = run_isolated(
        """
    import json
    import numpy as np
    from support.meshes import build
    from support.reliability import thread_count, worker_thread_count

    def others():
        return thread_count() - worker_thread_count()

    # Large enough that the kernel builds it on all its threads.
    triangles = 50_000
    soup = np.random.default_rng(0).uniform(-100, 100, (3 * triangles, 3))
    mesh = (soup, np.arange(3 * triangles).reshape(triangles, 3), np.zeros(triangles))
    start = others()
    kept = build(*mesh)
    with_one = others()
    second = build(*mesh)
    del second
    with_one_after_another_went = others()
    del kept
    print(json.dumps({"kernel threads with a Lidar": with_one > start,
                      "kept when another Lidar goes": with_one_after_another_went >= with_one,
                      "left with no Lidar": others() - start}))
    """
    )
    assert outcome == {
        "kernel threads with a Lidar": available_cpus() > 1,
        "kept when another Lidar goes": True,
        "left with no Lidar": 0,
    }


@pytest.mark.parametrize("cpus", [1, 2, 3])
def test_pool_follows_cpu_affinity(cpus):
    # The calling thread is one of the pool's threads: k CPUs, k - 1 workers.
    if cpus > available_cpus():
        pytest.skip(f"needs {cpus} CPUs")
    with cpu_affinity(cpus):
        before = worker_thread_count()
        lidar = build(*wall_mesh())
        assert worker_thread_count() == before + cpus - 1
        del lidar
    assert worker_thread_count() == before
