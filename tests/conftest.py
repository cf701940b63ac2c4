"""Small geometry shared by the tests: a single triangle, a wall of two triangles, a unit cube."""

import contextlib
import os

import numpy as np
import pytest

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


@pytest.fixture
def wall():
    return build(*wall_mesh())


@contextlib.contextmanager
def cpu_affinity(count):
    """Run the block pinned to `count` of this process's CPUs; a Lidar built inside gets `count`
    workers."""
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
