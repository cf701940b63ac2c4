"""Fixtures for the korvex_tools tests: a street saved as GLB and a small city."""

import pytest

from korvex_tools import generate_city

from tool_scenes import street_scene


@pytest.fixture
def street_glb(tmp_path):
    path = tmp_path / "street.glb"
    path.write_bytes(street_scene().export(file_type="glb"))
    return path


@pytest.fixture(scope="session")
def small_city():
    return generate_city(10_000, seed=5)
