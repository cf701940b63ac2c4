"""The Python example of the user guide runs as written."""

import re
from pathlib import Path

import laspy
import pytest

from support.scenes import export_gltf, street_scene

pytestmark = pytest.mark.quick

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "user-guide.md"
README = GUIDE.parents[1] / "README.md"


def python_examples(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(), flags=re.DOTALL)


def test_the_python_example_runs_and_writes_a_las_file(tmp_path, monkeypatch, capsys):
    (example,) = python_examples(GUIDE)
    # The README's example of korvex_tools is this one, run here only.
    assert python_examples(README)[1] == example
    (tmp_path / "street.glb").write_bytes(export_gltf(street_scene()))
    monkeypatch.chdir(tmp_path)
    exec(compile(example, str(GUIDE), "exec"), {"__name__": "user_guide"})
    las = laspy.read(tmp_path / "frame.las")
    assert len(las.points) > 0 and set(las.classification.tolist()) == {1, 4, 6, 9}
    printed = capsys.readouterr().out
    assert "car: " in printed and "tree: " in printed and "points written;" in printed
