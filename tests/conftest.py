"""Fixtures shared by the tests: a wall of two triangles, and the probe objects on a strip."""

import signal

import pytest

from support.meshes import PROBE_OBJECTS, build, strip_mesh, wall_mesh


@pytest.fixture(scope="session", autouse=True)
def ctrl_c_raises():
    # A shell starts a background job with SIGINT ignored, and the interpreter keeps that (so do
    # the xdist workers it starts): the tests of Ctrl-C need the handler a foreground run has.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def wall():
    return build(*wall_mesh())


@pytest.fixture
def probe():
    lidar = build(*strip_mesh([0, 1, 2, 3, 0]))
    lidar.set_semantics(PROBE_OBJECTS)
    lidar.set_prim_class_ids([0, 0, 0, 0, 2])
    return lidar
