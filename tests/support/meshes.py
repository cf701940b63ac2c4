"""Small meshes for korvex.Lidar tests: a wall of two triangles, a strip of small triangles with one
ray each, the probe objects, rays cast one by one, and pinning a block to a few CPUs."""

import contextlib
import os

import numpy as np

import korvex

QUIET_NAN_BITS = 0x7FC00000


def build(vertices, indices, prim_obj_ids):
    return korvex.Lidar(
        np.asarray(vertices, np.float32),
        np.asarray(indices, np.uint32),
        np.asarray(prim_obj_ids, np.int32),
    )


def wall_mesh(z=5.0, half=10.0, object_ids=(0, 1)):
    """A square wall in the plane z, two triangles: 0 covers x < y, 1 covers x > y."""
    vertices = np.array(
        [[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], np.float32
    )
    indices = np.array([[0, 2, 3], [0, 1, 2]], np.uint32)
    return vertices, indices, np.array(object_ids, np.int32)


def rays_toward_wall(count, z0=0.0, seed=0):
    """(count, 3) origins at z0 and unit directions +z, spread over the wall's inner part."""
    rng = np.random.default_rng(seed)
    origins = np.zeros((count, 3), np.float32)
    origins[:, :2] = rng.uniform(-8, 8, size=(count, 2)).astype(np.float32)
    origins[:, 2] = z0
    dirs = np.tile(np.array([0, 0, 1], np.float32), (count, 1))
    return origins, dirs


@contextlib.contextmanager
def cpu_affinity(count):
    """Run the block on `count` of this process's CPUs (a Lidar built inside gets `count`)."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(before)[:count])
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def available_cpus():
    return len(os.sched_getaffinity(0))


def bits(array):
    return np.ascontiguousarray(array).view(np.uint32)


def strip_mesh(object_ids):
    """One small triangle per entry at x = i, z = 5; ray i of strip_rays hits triangle i."""
    count = len(object_ids)
    vertices = np.zeros((3 * count, 3), np.float32)
    for i in range(count):
        vertices[3 * i : 3 * i + 3] = [[i, 0, 5], [i + 0.9, 0, 5], [i, 0.9, 5]]
    indices = np.arange(3 * count, dtype=np.uint32).reshape(count, 3)
    return vertices, indices, np.asarray(object_ids, np.int32)


def strip_rays(count):
    origins = np.array([[i + 0.25, 0.25, 0] for i in range(count)], np.float32).reshape(-1, 3)
    dirs = np.tile(np.array([0, 0, 1], np.float32), (count, 1))
    return origins, dirs


def cast_one_by_one(origins, dirs):
    """The rays with a ray from far away after each, so that no two neighbours share an origin
    and a scan casts each ray on its own rather than in runs from one origin. The far rays point
    away from any scene near the origin: they miss and count nothing. Returns the new origins and
    dirs; the given rays are rows 0, 2, 4, ... of them."""
    count = len(origins)
    far_origins = np.empty((2 * count, 3), np.float32)
    far_dirs = np.empty((2 * count, 3), np.float32)
    far_origins[0::2], far_dirs[0::2] = origins, dirs
    far_origins[1::2] = [1e6, 1e6, 1e6]
    far_dirs[1::2] = [0, 0, 1]
    return far_origins, far_dirs


def scan_labels(lidar, count):
    """The label column of one ray at each strip triangle, as ints."""
    return [int(v) for v in lidar.scan_with_info(*strip_rays(count))[:, 4]]


# Street > Car > Wheel, an object with class 9, and a triangle with face class 2 on Street.
PROBE_OBJECTS = [
    {"id": 0, "name": "Street"},
    {"id": 1, "name": "Car", "parent": "Street"},
    {"id": 2, "name": "Wheel", "parent": "Car"},
    {"id": 3, "name": "Nine", "class_id": 9, "class": "nine"},
]
PROBE_TRIANGLES = 5


def probe_labels(lidar):
    return scan_labels(lidar, PROBE_TRIANGLES)


CAST_PREFIX = "Unable to cast Python instance of type "
# The C++ types that the binding's conversions name, as GCC's standard library spells them.
CPP_INT, CPP_BOOL = "'int'", "'bool'"
CPP_TEXT = "'std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >'"


def cast_error(python_type, cpp_type):
    """The message of a value of ``python_type`` that the binding cannot convert to ``cpp_type``."""
    return f"{CAST_PREFIX}{python_type!r} to C++ type {cpp_type}"
