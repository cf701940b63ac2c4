"""The Python example of the user guide runs as written."""

import re
from pathlib import Path

import laspy

from support.scenes import street_scene

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "user-guide.md"


def test_the_python_example_runs_and_writes_a_las_file(tmp_path, monkeypatch, capsys):
    (example,) = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), flags=re.DOTALL)
    (tmp_path / "street.glb").write_bytes(street_scene().export(file_type="glb"))
    monkeypatch.chdir(tmp_path)
    exec(compile(example, str(GUIDE), "exec"), {"__name__": "user_guide"})
    las = laspy.read(tmp_path / "frame.las")
    assert len(las.points) > 0 and set(las.classification.tolist()) == {1, 4, 6, 9}
    printed = capsys.readouterr().out
    assert "car: " in printed and "tree: " in printed and "points written;" in printed
