"""The examples of docs/sensor-realism.md run as written."""

import re
from pathlib import Path

from korvex_tools import load_sensor

GUIDE = Path(__file__).resolve().parents[3] / "docs" / "sensor-realism.md"


def test_the_python_example_runs(capsys):
    (example,) = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), flags=re.DOTALL)
    exec(compile(example, str(GUIDE), "exec"), {"__name__": "sensor_realism_guide"})
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and "'instance'" in lines[0] and lines[1].endswith("cars")


def test_the_sensor_file_example_loads(tmp_path):
    (example,) = re.findall(r"```yaml\n(.*?)```", GUIDE.read_text(), flags=re.DOTALL)
    path = tmp_path / "sensor.yaml"
    path.write_text(example)
    realism = load_sensor(path).realism
    assert realism.produced_fields() == (
        "intensity",
        "ring",
        "time",
        "azimuth",
        "range",
        "return_number",
        "num_returns",
        "instance",
    )
    assert realism.noise.seed == 7 and realism.beam.mode == "all" and realism.motion is not None
