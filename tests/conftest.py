"""Fixtures shared by the tests: a wall of two triangles, and the probe objects on a strip."""

import pytest

from support.meshes import PROBE_OBJECTS, build, strip_mesh, wall_mesh


@pytest.fixture
def wall():
    return build(*wall_mesh())


@pytest.fixture
def probe():
    lidar = build(*strip_mesh([0, 1, 2, 3, 0]))
    lidar.set_semantics(PROBE_OBJECTS)
    lidar.set_prim_class_ids([0, 0, 0, 0, 2])
    return lidar
