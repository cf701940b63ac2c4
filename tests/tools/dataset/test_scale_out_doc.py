"""The Python example of docs/scale-out.md runs as written, on a smaller city and fewer frames."""

import re
from pathlib import Path

from korvex_tools.dataset import read_manifest

DOC = Path(__file__).resolve().parents[3] / "docs" / "scale-out.md"


def test_the_python_example_runs_a_local_job(tmp_path, monkeypatch, capsys):
    (example,) = re.findall(r"```python\n(.*?)```", DOC.read_text(), flags=re.DOTALL)
    smaller = example.replace("generate_city(200_000", "generate_city(10_000").replace(
        "speed=10.0), 100)", "speed=10.0), 3)"
    )
    assert smaller != example
    monkeypatch.chdir(tmp_path)
    exec(compile(smaller, str(DOC), "exec"), {"__name__": "__main__"})
    assert capsys.readouterr().out == "3 scanned, 0 already there, 0 failed\n"
    assert [row["file"] for row in read_manifest(tmp_path / "data" / "city7")] == [
        f"frame_{i:06d}.npz" for i in range(3)
    ]
