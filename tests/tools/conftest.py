"""Fixtures for the korvex_tools tests: a street saved as GLB and a small city."""

import pytest

from korvex_tools import generate_city
from support.scenes import street_scene


@pytest.fixture
def street_glb(tmp_path):
    path = tmp_path / "street.glb"
    path.write_bytes(street_scene().export(file_type="glb"))
    return path


@pytest.fixture(params=["glb", "gltf"])
def street_file(request, tmp_path):
    """The street as one binary GLB, or as a .gltf with its buffers in separate files."""
    if request.param == "glb":
        return request.getfixturevalue("street_glb")
    for name, content in street_scene().export(file_type="gltf").items():
        (tmp_path / name).write_bytes(content)
    (gltf,) = tmp_path.glob("*.gltf")
    return gltf


@pytest.fixture(scope="session")
def small_city():
    return generate_city(10_000, seed=5)
