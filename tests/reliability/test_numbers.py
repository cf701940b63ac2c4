"""Numbers that could upset the kernel or the size arithmetic: non-finite and huge coordinates,
zero and tiny directions, degenerate triangles, and batches too large for a result array."""

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from support.meshes import QUIET_NAN_BITS, bits, build, rays_toward_wall, wall_mesh
from support.reliability import needs_plain_allocator

pytestmark = pytest.mark.quick

NAN = np.nan
INF = np.inf

# Rays that cannot hit the wall at z = 5 (|x|, |y| < 10), as (origin, direction). The kernel library
# on this platform runs with its assertions on: rtcIntersect1 asserts ray.valid(), and aborted the
# interpreter for the NaN, infinite and beyond-1.844e18 components below until the scan made such
# rays miss rows that never reach the kernel.
CANNOT_HIT = [
    pytest.param([1, 2, 0], [0, 0, 0], id="zero direction"),
    pytest.param([1, 2, 0], [-0.0, -0.0, -0.0], id="negative zero direction"),
    pytest.param([1, 2, 0], [0, 0, 1e-45], id="subnormal direction, hit beyond tfar"),
    pytest.param([1, 2, 0], [0, 0, 1e-31], id="tiny direction, hit beyond tfar"),
    pytest.param([1, 2, 0], [0, 0, 1e18], id="huge direction, hit before tnear"),
    pytest.param([1e18, 0, 0], [0, 0, 1], id="origin far beside the wall"),
    pytest.param([1, 2, 0], [0, 0, -1], id="pointing away"),
    pytest.param([NAN, 2, 0], [0, 0, 1], id="NaN origin"),
    pytest.param([1, 2, 0], [0, NAN, 1], id="NaN direction"),
    pytest.param([NAN] * 3, [NAN] * 3, id="all NaN"),
    pytest.param([INF, 2, 0], [0, 0, 1], id="infinite origin"),
    pytest.param([1, 2, -INF], [0, 0, 1], id="origin at minus infinity"),
    pytest.param([1, 2, 0], [0, 0, INF], id="infinite direction"),
    pytest.param([2e18, 0, 0], [0, 0, 1], id="origin beyond the kernel's range"),
    pytest.param([1, 2, 0], [0, 0, 2e18], id="direction beyond the kernel's range"),
]


@pytest.mark.parametrize("count", [1, 300], ids=["serial", "parallel"])
@pytest.mark.parametrize("origin, direction", CANNOT_HIT)
def test_ray_that_cannot_hit_is_a_quiet_nan_row(wall, origin, direction, count):
    origins, dirs = rays_toward_wall(count)
    bad = np.arange(count) % 3 == 0
    origins[bad] = origin
    dirs[bad] = direction
    rows = wall.scan_with_info(origins, dirs)
    assert (bits(rows[bad]) == QUIET_NAN_BITS).all()
    np.testing.assert_allclose(rows[~bad, 2], 5.0)
    assert wall.get_and_reset_stats()["total_hits"] == np.count_nonzero(~bad)



# Ranges of ordinary rays skip the check of each ray; one ray that cannot hit, anywhere in a batch
# of otherwise ordinary ones, must still be found: first, last, or mid-batch, in any coordinate.
@pytest.mark.parametrize("position", [0, 1, 513, 2999], ids=lambda p: f"ray {p}")
@pytest.mark.parametrize("array, axis", [(a, x) for a in ("origin", "dir") for x in range(3)])
@pytest.mark.parametrize("value", [NAN, INF, 2e18], ids=["NaN", "infinite", "beyond range"])
def test_one_ray_that_cannot_hit_among_thousands_is_a_quiet_nan_row(
    wall, position, array, axis, value
):
    origins, dirs = rays_toward_wall(3000)
    (origins if array == "origin" else dirs)[position, axis] = value
    rows = wall.scan_with_info(origins, dirs)
    assert (bits(rows[position]) == QUIET_NAN_BITS).all()
    others = np.arange(3000) != position
    np.testing.assert_allclose(rows[others, 2], 5.0)
    assert wall.get_and_reset_stats()["total_hits"] == 2999

def two_triangles(first_corner):
    """Triangle 0 (object 0) has `first_corner` as a corner and would cover x, y in [0, 1] at z = 5;
    triangle 1 (object 1) covers x in [5, 6] at z = 5."""
    vertices = [first_corner, [1, 0, 5], [0, 1, 5], [5, 0, 5], [6, 0, 5], [5, 1, 5]]
    return build(vertices, [[0, 1, 2], [3, 4, 5]], [0, 1])


TOWARD_BOTH = ([[0.2, 0.2, 0], [5.2, 0.2, 0]], [[0, 0, 1], [0, 0, 1]])


def assert_hits_second_triangle(row):
    np.testing.assert_allclose(row, [5.2, 0.2, 5, 1, -1], rtol=1e-6)


@pytest.mark.parametrize(
    "corner",
    [[NAN, NAN, NAN], [0, NAN, 5], [INF, 0, 5], [0, -INF, 5], [0, 0, NAN]],
    ids=["NaN", "one NaN coordinate", "infinite", "minus infinity", "NaN height"],
)
def test_triangle_with_a_non_finite_corner_is_never_hit(corner):
    lidar = two_triangles(corner)
    rows = lidar.scan_with_info(*TOWARD_BOTH)
    assert (bits(rows[0]) == QUIET_NAN_BITS).all()
    assert_hits_second_triangle(rows[1])


@pytest.mark.parametrize("corner", [[0, 0, 3e38], [-2e19, -2e19, 5], [0, 0, 1e30]])
def test_corner_beyond_the_kernel_range_leaves_the_other_triangles_intact(corner):
    lidar = two_triangles(corner)
    rows = lidar.scan_with_info(*TOWARD_BOTH)
    assert_hits_second_triangle(rows[1])


@pytest.mark.parametrize(
    "indices",
    [[[0, 1, 2]], [[0, 0, 1]], [[1, 1, 1]], [[0, 1, 3]]],
    ids=["collinear corners", "repeated corner", "one corner three times", "corners on one point"],
)
def test_degenerate_triangles_are_never_hit(indices):
    # Corners 0, 1, 2 on the line x = y, corner 3 equal to corner 0; a full triangle beside them.
    vertices = [[0, 0, 5], [1, 1, 5], [2, 2, 5], [0, 0, 5], [5, 0, 5], [6, 0, 5], [5, 1, 5]]
    lidar = build(vertices, indices + [[4, 5, 6]], list(range(len(indices) + 1)))
    origins = [[0.5, 0.5, 0], [1, 1, 0], [0, 0, 0], [5.2, 0.2, 0]]
    rows = lidar.scan_with_info(origins, [[0, 0, 1]] * 4)
    assert (bits(rows[:3]) == QUIET_NAN_BITS).all()
    assert rows[3, 3] == len(indices)


def scaled_wall_scan(scale):
    """300 slanted rays onto a wall 10 * scale wide at z = 5 * scale, all in units of `scale`."""
    lidar = build(*wall_mesh(z=5 * scale, half=10 * scale))
    origins, dirs = rays_toward_wall(300)
    origins *= np.float32(scale)
    dirs[:, :2] = np.float32(0.05)
    return origins, dirs, lidar.scan_with_info(origins, dirs)


@pytest.mark.parametrize("scale", [1e-3, 1e6, 1e11])
def test_hit_points_keep_their_relative_precision_at_every_scale(scale):
    origins, dirs, rows = scaled_wall_scan(scale)
    t = np.float64(5 * scale) / dirs[:, 2]
    expected = origins + t[:, None] * dirs
    np.testing.assert_allclose(rows[:, :3], expected, rtol=1e-5, atol=1e-5 * scale)


# The kernel's triangle test multiplies three coordinate differences: from a scale of about 1e12
# they overflow float32, and the default mode reported hits with tfar = inf, rows of infinite
# coordinates with an object id and a label, until the scan made a hit beyond the ray's range a miss.
@pytest.mark.parametrize("scale", [1e12, 1e17])
def test_a_row_is_a_miss_or_a_finite_hit_at_any_scale(scale):
    rows = scaled_wall_scan(scale)[2]
    missed = (bits(rows) == QUIET_NAN_BITS).all(axis=1)
    assert np.isfinite(rows[~missed]).all()


# The largest batch the result arithmetic takes: R rows of five 4-byte values fit in ptrdiff_t.
LARGEST_BATCH = np.iinfo(np.intp).max // 20


def strided_rows(count, strides=(12, 4)):
    """A (count, 3) float32 view of a three-value buffer: C-contiguous by its strides, so the
    binding passes it on without copying, though reading past row 0 would leave the buffer."""
    return as_strided(np.zeros(3, np.float32), shape=(count, 3), strides=strides)


@pytest.mark.parametrize("count", [LARGEST_BATCH + 1, np.iinfo(np.intp).max // 12])
def test_batch_too_large_for_a_result_array_is_refused(wall, count):
    rays = strided_rows(count)
    with pytest.raises(RuntimeError) as raised:
        wall.scan_with_info(rays, rays)
    assert str(raised.value) == f"a batch of {count} rays is too large for one result array"
    assert wall.get_and_reset_stats()["total_hits"] == 0
    assert wall.scan_with_info([[1, 2, 0]], [[0, 0, 1]])[0, 2] == 5


@needs_plain_allocator
@pytest.mark.parametrize("count", [10**13, LARGEST_BATCH])
def test_batch_whose_result_cannot_be_allocated_raises_memory_error(wall, count):
    earlier = wall.scan_with_info([[1, 2, 0]], [[0, 0, 1]])
    wall.get_and_reset_stats()
    rays = strided_rows(count)
    with pytest.raises(MemoryError):
        wall.scan_with_info(rays, rays)
    assert wall.get_and_reset_stats()["total_hits"] == 0
    np.testing.assert_array_equal(earlier, [[1, 2, 5, 0, -1]])
    assert wall.scan_with_info([[1, 2, 0]], [[0, 0, 1]])[0, 2] == 5


def test_batch_whose_conversion_cannot_be_allocated_raises_memory_error(wall):
    # Zero strides are not C-contiguous, so the binding asks NumPy for a 12 TB copy, which fails.
    # The binding dropped NumPy's MemoryError and refused the call as "incompatible function
    # arguments".
    rays = strided_rows(10**12, strides=(0, 0))
    with pytest.raises(MemoryError):
        wall.scan_with_info(rays, rays)
    assert wall.scan_with_info([[1, 2, 0]], [[0, 0, 1]])[0, 2] == 5


def test_vertex_buffer_beyond_the_kernel_limit_is_refused():
    vertices = strided_rows(2**32)
    with pytest.raises(RuntimeError, match=r"^Embree failed creating the vertex buffer \("):
        build(vertices, [[0, 1, 2]], [0])


def test_more_triangles_than_int32_is_refused():
    count = 2**31
    indices = as_strided(np.zeros(3, np.uint32), shape=(count, 3), strides=(12, 4))
    ids = as_strided(np.zeros(1, np.int32), shape=(count,), strides=(4,))
    with pytest.raises(RuntimeError) as raised:
        build(np.zeros((3, 3)), indices, ids)
    assert str(raised.value) == (
        "indices has 2147483648 rows, more than the 2147483647 triangles a Lidar can hold"
    )
