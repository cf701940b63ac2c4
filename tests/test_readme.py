"""The README's Python examples run as written and give what their comments say."""

import pathlib
import re

import laspy
import numpy as np
import pytest

from support.scenes import export_gltf, street_scene

pytestmark = pytest.mark.quick

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def examples():
    return re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


def test_module_example():
    namespace = {}
    exec(compile(examples()[0], str(README), "exec"), namespace)
    rows = namespace["rows"]
    np.testing.assert_allclose(rows[0], [1, 2, 5, 0, 7], atol=1e-5)
    assert np.isnan(rows[1]).all()


def test_scene_file_example(tmp_path, monkeypatch):
    (tmp_path / "street.glb").write_bytes(export_gltf(street_scene()))
    monkeypatch.chdir(tmp_path)
    exec(compile(examples()[1], str(README), "exec"), {"__name__": "readme"})
    assert len(laspy.read(tmp_path / "frame.las").points) > 0
