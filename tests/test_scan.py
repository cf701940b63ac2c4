"""Casting batches of rays: rows, miss rows, the serial and parallel paths, rays from one origin,
result lifetimes."""

import functools
import gc

import numpy as np
import pytest
import trimesh

from korvex_tools import Pose, generate_city, preset
from korvex_tools.output.summary import add_stats
from support.meshes import (
    QUIET_NAN_BITS,
    available_cpus,
    bits,
    build,
    cast_one_by_one,
    cpu_affinity,
    rays_toward_wall,
    wall_mesh,
)
from support.reliability import on_thread

pytestmark = pytest.mark.quick

UP = [0, 0, 1]


@pytest.mark.parametrize(
    "origins, dirs, message",
    [
        (np.zeros((2, 4)), np.zeros((2, 3)), "origins must be Rx3"),
        (np.zeros(3), np.zeros((1, 3)), "origins must be Rx3"),
        (np.zeros((2, 4)), np.zeros((2, 4)), "origins must be Rx3"),
        (np.zeros((2, 3)), np.zeros((2, 2)), "dirs must be Rx3"),
        (np.zeros((2, 3)), np.zeros((2, 3, 1)), "dirs must be Rx3"),
        (np.zeros((5, 3)), np.zeros((4, 3)), "origins and dirs must have same length"),
    ],
)
def test_malformed_rays_are_refused_and_change_nothing(wall, origins, dirs, message):
    wall.scan_with_info([[1, 2, 0]], [UP])
    with pytest.raises(RuntimeError) as raised:
        wall.scan_with_info(origins, dirs)
    assert str(raised.value) == message
    assert wall.get_and_reset_stats()["total_hits"] == 1


def test_result_layout(wall):
    result = wall.scan_with_info([[1, 2, 0], [0, 0, 10]], [UP, UP])
    assert result.dtype == np.float32
    assert result.shape == (2, 5)
    assert result.strides == (20, 4)
    assert result.flags.writeable and result.flags.c_contiguous
    assert type(result.base).__name__ == "PyCapsule"


def test_empty_batch(wall):
    result = wall.scan_with_info(np.zeros((0, 3)), np.zeros((0, 3)))
    assert result.shape == (0, 5) and result.dtype == np.float32
    assert wall.get_and_reset_stats()["total_hits"] == 0


def test_miss_rows_are_quiet_nan(wall):
    result = wall.scan_with_info([[0, 0, 10], [1, 2, 0]], [UP, [0, 0, -1]])
    assert (bits(result) == QUIET_NAN_BITS).all()
    assert wall.get_and_reset_stats()["total_hits"] == 0


@pytest.mark.parametrize(
    "origin, direction",
    [
        ([1.25, 3.5, 0.0], [0, 0, 1]),
        ([1.25, 3.5, 0.0], [0, 0, 2]),  # t halves, the point stays
        ([-3.0, 7.0, 1.0], [0.1, -0.2, 0.7]),
        ([0.3, -0.7, -2.0], [0.0, 0.0, 0.001]),
    ],
)
def test_hit_point_is_t_dir_plus_org_in_float32(wall, origin, direction):
    row = wall.scan_with_info([origin], [direction])[0]
    org = np.float32(origin)
    d = np.float32(direction)
    t = (np.float32(5.0) - org[2]) / d[2]
    expected = org + t * d
    np.testing.assert_allclose(row[:3], expected, rtol=0, atol=2e-5 * max(1.0, float(abs(t))))
    assert row[2] == pytest.approx(5.0, abs=1e-5)


def test_surface_closer_than_tnear_is_skipped():
    vertices = np.array(
        [[-1, -1, 0.00005], [1, -1, 0.00005], [0, 1, 0.00005], [-1, -1, 3], [1, -1, 3], [0, 1, 3]],
        np.float32,
    )
    lidar = build(vertices, [[0, 1, 2], [3, 4, 5]], [10, 20])
    row = lidar.scan_with_info([[0, 0, 0]], [UP])[0]
    assert row[3] == 20.0 and row[2] == pytest.approx(3.0)


def test_inputs_are_converted_like_their_float32_copies(wall):
    origins, dirs = rays_toward_wall(300)
    expected = wall.scan_with_info(origins, dirs)
    fortran = np.asfortranarray(origins)
    sliced = np.repeat(dirs, 2, axis=0)[::2]
    assert not sliced.flags.c_contiguous
    np.testing.assert_array_equal(wall.scan_with_info(fortran, sliced), expected)
    np.testing.assert_array_equal(
        wall.scan_with_info(origins.astype(np.float64), dirs.tolist()), expected
    )


def test_results_outlive_later_scans_and_the_lidar():
    lidar = build(*wall_mesh())
    first = lidar.scan_with_info([[1, 2, 0]], [UP])
    kept = first.copy()
    second = lidar.scan_with_info([[2, 1, 0]], [UP])
    assert first.base is not second.base
    del lidar
    gc.collect()
    np.testing.assert_array_equal(first, kept)
    assert second[0, 3] == 1.0


def labelled_wall(threads):
    """A wall whose two triangles get their labels through different paths."""
    with cpu_affinity(threads):
        lidar = build(*wall_mesh())
    lidar.set_semantics([{"id": 0, "name": "Wall_A"}, {"id": 1, "name": "Wall_B", "class_id": 3}])
    lidar.set_class_rules([{"label": 0, "Parent": "_a$"}, {"default_label": 6}])
    return lidar


@pytest.mark.parametrize("count", [255, 256, 257, 1000, 4099])
def test_serial_and_parallel_scans_agree_bit_for_bit(count):
    origins, dirs = rays_toward_wall(count, seed=count)
    # Some rays miss, some graze the shared diagonal edge.
    origins[::7, :2] = 50
    origins[1::11, 1] = origins[1::11, 0]
    reference = labelled_wall(1)
    expected = reference.scan_with_info(origins, dirs)
    expected_stats = reference.get_and_reset_stats()
    for threads in sorted({2, 3, available_cpus()}):
        if threads > available_cpus():
            continue
        lidar = labelled_wall(threads)
        np.testing.assert_array_equal(bits(lidar.scan_with_info(origins, dirs)), bits(expected))
        assert lidar.get_and_reset_stats() == expected_stats


def test_large_random_batch_runs_clean(wall):
    rng = np.random.default_rng(1)
    origins = rng.normal(size=(200_000, 3)).astype(np.float32)
    dirs = rng.normal(size=(200_000, 3)).astype(np.float32)
    result = wall.scan_with_info(origins, dirs)
    hit = ~np.isnan(result[:, 0])
    stats = wall.get_and_reset_stats()
    assert stats["total_hits"] == hit.sum() > 0
    np.testing.assert_allclose(result[hit, 2], 5.0, atol=1e-4)
    assert (bits(result[~hit]) == QUIET_NAN_BITS).all()


def grid_frame():
    """A 16 x 16 ground grid seen from above one of its vertices, every ray aimed at a vertex or
    along an edge or diagonal, where triangles meet."""
    side = 17
    x, y = np.meshgrid(np.arange(side), np.arange(side))
    vertices = np.stack([x.ravel(), y.ravel(), np.zeros(side * side)], axis=1)
    corner = (np.arange(16)[None, :] + side * np.arange(16)[:, None]).ravel()
    a, b, c, d = corner, corner + 1, corner + side + 1, corner + side
    indices = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    steps = np.arange(8) / 8
    cells = np.stack(np.meshgrid(np.arange(16), np.arange(16)), axis=-1).reshape(-1, 1, 2)
    targets = np.concatenate(
        [(cells + steps[:, None] * direction).reshape(-1, 2) for direction in ([1, 0], [0, 1], [1, 1])]
    )
    lidar = build(vertices, indices, np.arange(len(indices)))
    return lidar, [8, 8, 3], np.column_stack([targets, np.zeros(len(targets))])


def sphere_frame():
    """Inside a sphere of 1280 triangles, every ray aimed at a vertex or along an edge."""
    sphere = trimesh.creation.icosphere(subdivisions=3)
    ends = sphere.vertices[sphere.edges_unique]
    along = ends[:, None, 0] + np.arange(1, 8)[:, None] / 8 * (ends[:, None, 1] - ends[:, None, 0])
    lidar = build(sphere.vertices, sphere.faces, np.arange(len(sphere.faces)))
    return lidar, [0.1, 0.2, -0.3], np.concatenate([sphere.vertices, along.reshape(-1, 3)])


@functools.cache
def small_city():
    return generate_city(20_000, seed=3)


def city_frame():
    """The labelled city seen by a 32-channel spinning sensor away from its start."""
    city = small_city()
    pose = Pose.from_position_yaw(np.add(city.start, [7, -3, 1]), 0.4)
    origins, dirs = preset("spin-32").rays(pose)
    return city.make_lidar(), origins[0], origins[0] + dirs


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("frame", [grid_frame, sphere_frame, city_frame])
def test_rays_from_one_origin_give_the_rows_and_counts_of_rays_cast_one_by_one(frame, threads):
    # Rays from one origin are cast in runs of the kernel's ray stream, the others one by one;
    # both must come back bit for bit the same, triangle ids (the object ids here) included.
    if threads > available_cpus():
        pytest.skip(f"needs {threads} CPUs")
    with cpu_affinity(threads):
        lidar, origin, targets = frame()
    origins = np.tile(np.asarray(origin, np.float32), (len(targets), 1))
    dirs = (targets - origins).astype(np.float32)
    # Rays that cannot be cast, and rays that point away, among them.
    dirs[5::97] = [np.nan, 0, 0]
    dirs[11::89] = [0, 0, 1e30]
    dirs[17::83] = [0, 0, 0]
    dirs[23::79] = -dirs[23::79]
    rows = lidar.scan_with_info(origins, dirs)
    stats = lidar.get_and_reset_stats()
    alone = lidar.scan_with_info(*cast_one_by_one(origins, dirs))
    assert lidar.get_and_reset_stats() == stats
    np.testing.assert_array_equal(bits(rows), bits(alone[0::2]))
    assert stats["total_hits"] > len(targets) // 2


def scan_in_small_batches(lidar, origins, dirs, size=16_000):
    """The rays cast in batches too small to be cast out of their order; rows and summed counts."""
    rows, total = [], {}
    for first in range(0, len(origins), size):
        rows.append(lidar.scan_with_info(origins[first : first + size], dirs[first : first + size]))
        add_stats(total, lidar.get_and_reset_stats())
    return np.concatenate(rows), total


def scattered_rays(city, count, seed):
    """Rays from anywhere in the city's box and around it, in every direction, with rays the
    kernel cannot take and origins on the planes through the box's centre among them."""
    rng = np.random.default_rng(seed)
    low, high = city.bounds()
    centre = (low + high) / 2
    span = high - low
    origins = rng.uniform(low - 0.1 * span, high + 0.1 * span, size=(count, 3)).astype(np.float32)
    dirs = rng.normal(size=(count, 3)).astype(np.float32)
    origins[3::101, 0] = centre[0]
    origins[5::103, 1] = centre[1]
    origins[7::107] = centre
    origins[11::211, 2] = -0.0
    origins[13::307, 0] = np.nan
    origins[17::401, 1] = 1e19
    dirs[19::503, 2] = np.inf
    dirs[23::601] = 0
    return origins, dirs


@functools.cache
def large_city():
    """A city large enough (over half a million triangles) that scattered rays in it may be cast
    out of their order."""
    return generate_city(600_000, seed=3)


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_scattered_rays_give_the_rows_and_counts_of_smaller_batches(threads):
    # A large batch of rays from all over the scene may be cast out of its order (the rays of one
    # part of the scene together); every row and count must be what the batch in its own order
    # gives, which batches too small to be reordered give.
    if threads > available_cpus():
        pytest.skip(f"needs {threads} CPUs")
    city = large_city()
    with cpu_affinity(threads):
        lidar = city.make_lidar()
    origins, dirs = scattered_rays(city, 70_000, seed=threads)
    rows = lidar.scan_with_info(origins, dirs)
    stats = lidar.get_and_reset_stats()
    expected_rows, expected_stats = scan_in_small_batches(lidar, origins, dirs)
    np.testing.assert_array_equal(bits(rows), bits(expected_rows))
    assert stats == expected_stats
    assert 0 < stats["total_hits"] < len(origins)


def test_scattered_rays_are_cast_on_the_smallest_thread_stack():
    # Python's smallest thread stack (32 KiB) holds what a scan of scattered rays on one thread
    # puts on it.
    city = large_city()
    with cpu_affinity(1):
        lidar = city.make_lidar()
    origins, dirs = scattered_rays(city, 40_000, seed=9)
    expected = lidar.scan_with_info(origins, dirs)
    rows = on_thread(32 << 10, lambda: lidar.scan_with_info(origins, dirs))
    np.testing.assert_array_equal(bits(rows), bits(expected))


SLOW_NAME = "a" * 16000
SLOW_SEARCH = (
    "searching class rule pattern '(a|b)*c' in the name '" + "a" * 40 + "...' (16000 bytes) of "
    "object 7 takes more than the 20000000 steps that a search may take"
)


def tiled_wall(cells=520, half=10.0, z=5.0):
    """The wall of wall_mesh in cells x cells squares of two triangles each (over half a million
    triangles): the squares whose centre lies at x < y are object 0, the others object 1."""
    steps = np.linspace(-half, half, cells + 1)
    x, y = np.meshgrid(steps, steps)
    vertices = np.stack([x.ravel(), y.ravel(), np.full(x.size, z)], axis=1)
    corner = (np.arange(cells)[None, :] + (cells + 1) * np.arange(cells)[:, None]).ravel()
    a, b, c, d = corner, corner + 1, corner + cells + 2, corner + cells + 1
    indices = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    centre = (vertices[a] + vertices[c]) / 2
    objects = np.where(centre[:, 0] < centre[:, 1], 0, 1)
    return build(vertices, indices, np.concatenate([objects, objects]))


@pytest.mark.parametrize("threads", [1, 2])
def test_a_failing_label_among_scattered_rays_fails_the_scan_as_in_order(threads):
    # The wall's object 0 is the object named too slowly to search (record id 7): a hit on it
    # fails the scan. Rays from many origins, cast out of their order, must raise that error and count what
    # the batch in its own order counts before it: on one thread, every hit before the first ray
    # that reaches it.
    if threads > available_cpus():
        pytest.skip(f"needs {threads} CPUs")
    with cpu_affinity(threads):
        lidar = tiled_wall()
    lidar.set_semantics([{"id": 7, "name": SLOW_NAME}, {"id": 1, "name": "short"}])
    lidar.set_class_rules([{"label": 3, "Parent": "(a|b)*c"}, {"label": 4}])
    rng = np.random.default_rng(threads)
    count = 50_000
    origins = rng.uniform([-8, -8, -3], [8, 8, 4], size=(count, 3)).astype(np.float32)
    # Object 0 covers x < y (to a square's side): the first hit on it comes well into the batch.
    first_on_7 = 40_000
    origins[:first_on_7, 1] = np.minimum(origins[:first_on_7, 0], origins[:first_on_7, 1]) - 0.1
    origins[first_on_7] = [-4, 4, 0]
    dirs = np.tile(np.float32(UP), (count, 1))
    with pytest.raises(RuntimeError) as raised:
        lidar.scan_with_info(origins, dirs)
    assert str(raised.value) == SLOW_SEARCH
    stats = lidar.get_and_reset_stats()
    if threads == 1:
        before = lidar.scan_with_info(origins[:first_on_7], dirs[:first_on_7])
        assert stats == lidar.get_and_reset_stats()
        assert stats["total_hits"] == int((~np.isnan(before[:, 0])).sum()) > 0
    # The Lidar is usable afterwards, and rays that reach object 1 only still scan.
    rows = lidar.scan_with_info(origins[:first_on_7], dirs[:first_on_7])
    assert set(rows[~np.isnan(rows[:, 4]), 4].astype(int)) == {4}
