"""Sensor files in JSON and YAML: models, presets with overrides, mounting poses, mistakes."""

import json

import numpy as np
import pytest
import yaml

from korvex_tools import GridSensor, SpinningSensor, ToolsError, load_sensor
from korvex_tools.sensing.sensor_files import sensor_by_name_or_file

pytestmark = pytest.mark.quick

SPINNING = {
    "type": "spinning",
    "channels": 8,
    "vertical_fov": [-14, 14],
    "horizontal_fov": 180,
    "azimuth_resolution": 1.0,
    "rotation_hz": 20,
    "max_range": 60,
    "pose": {"position": [0, 0, 1.5], "quaternion": [1, 0, 0, 0]},
}


def write(path, content):
    path.write_text(json.dumps(content) if path.suffix == ".json" else yaml.safe_dump(content))
    return path


@pytest.mark.parametrize("suffix", [".json", ".yaml", ".yml"])
def test_a_spinning_sensor_file_gives_that_sensor(tmp_path, suffix):
    sensor = load_sensor(write(tmp_path / f"sensor{suffix}", SPINNING))
    assert isinstance(sensor, SpinningSensor)
    assert sensor.channels == 8 and sensor.columns == 181 and sensor.max_range == 60.0
    assert sensor.elevations_deg[0] == pytest.approx(-14) and sensor.elevations_deg[
        -1
    ] == pytest.approx(14)
    assert sensor.frame_time == pytest.approx(0.05)
    np.testing.assert_allclose(sensor.pose.position, [0, 0, 1.5])


def test_elevation_tables_grids_and_presets_with_overrides(tmp_path):
    table = load_sensor(
        write(tmp_path / "t.yaml", {"type": "spinning", "elevations": [-2, 0, 3.5]})
    )
    assert table.elevations_deg == (-2.0, 0.0, 3.5)
    grid = load_sensor(
        write(
            tmp_path / "g.json",
            {"type": "grid", "columns": 40, "rows": 10, "pose": {"matrix": np.eye(4).tolist()}},
        )
    )
    assert isinstance(grid, GridSensor) and grid.rays_per_frame == 400
    changed = load_sensor(
        write(tmp_path / "p.yaml", {"preset": "spin-16", "max_range": 30, "rotation_hz": 5})
    )
    assert (
        changed.channels == 16
        and changed.max_range == 30.0
        and changed.frame_time == pytest.approx(0.2)
    )


def test_a_name_is_a_preset_and_anything_else_a_file(tmp_path):
    assert sensor_by_name_or_file("spin-64").channels == 64
    path = write(tmp_path / "mine.yaml", {"type": "spinning", "elevations": [0]})
    assert sensor_by_name_or_file(str(path)).channels == 1
    with pytest.raises(ToolsError, match="unknown sensor preset 'spin-99'"):
        sensor_by_name_or_file("spin-99")


@pytest.mark.parametrize(
    "content, message",
    [
        ([1, 2], "must hold a mapping"),
        ({"channels": 8}, "needs `type: spinning`"),
        (
            {"type": "spinning", "channels": 8},
            "needs `elevations`, or `channels` and `vertical_fov`",
        ),
        (
            {"type": "spinning", "elevations": [0], "chanels": 8},
            r"unknown key `chanels` of a sensor \(did you mean `channels`\?\); known keys: "
            r"azimuth_offsets, azimuth_resolution, channels, ",
        ),
        ({"type": "spinning", "elevations": ["up"]}, "must be a list of numbers"),
        (
            {"type": "spinning", "elevations": [0], "max_range": -1},
            "maximum range must be a positive number",
        ),
        ({"type": "grid", "columns": 4}, "needs `columns` and `rows`"),
        (
            {"preset": "spin-16", "columns": 4},
            r"unknown key `columns` of a sensor; known keys: azimuth_offsets, azimuth_resolution, ",
        ),
        ({"preset": "nope"}, "unknown sensor preset 'nope'"),
        (
            {"type": "spinning", "elevations": [0], "pose": {"position": [0, 0]}},
            "a position of 3 numbers",
        ),
        (
            {"type": "spinning", "elevations": [0], "pose": {"where": 1}},
            r"unknown key `where` of a pose; known keys: matrix, position, quaternion",
        ),
        # The matrix won and the position was dropped without a word.
        (
            {
                "type": "spinning",
                "elevations": [0],
                "pose": {"matrix": np.eye(4).tolist(), "position": [0, 0, 2]},
            },
            "a pose takes either `matrix` or `position` and `quaternion`, "
            "not `matrix` with `position`$",
        ),
        (
            {
                "type": "grid",
                "columns": 4,
                "rows": 2,
                "pose": {
                    "matrix": np.eye(4).tolist(),
                    "position": [0, 0, 2],
                    "quaternion": [1, 0, 0, 0],
                },
            },
            "not `matrix` with `position` and `quaternion`$",
        ),
    ],
)
def test_mistakes_in_a_sensor_file_name_the_file(tmp_path, content, message):
    path = write(tmp_path / "bad.yaml", content)
    with pytest.raises(ToolsError, match=f"^{path}: .*{message}"):
        load_sensor(path)


def test_missing_and_unparsable_files(tmp_path):
    with pytest.raises(ToolsError, match="no such file"):
        load_sensor(tmp_path / "absent.yaml")
    broken = tmp_path / "broken.json"
    broken.write_text('{"type": ')
    with pytest.raises(ToolsError, match=r"broken.json: not valid JSON: .*\(line 1\)"):
        load_sensor(broken)
    (tmp_path / "broken.yaml").write_text("type: [spinning\n")
    with pytest.raises(ToolsError, match=r"broken.yaml: not valid YAML"):
        load_sensor(tmp_path / "broken.yaml")
    # Nesting deeper than the parsers' recursion ended in a RecursionError traceback.
    for suffix, kind in (("json", "JSON"), ("yaml", "YAML")):
        deep = tmp_path / f"deep.{suffix}"
        deep.write_text("[" * 100_000)
        with pytest.raises(
            ToolsError, match=rf"deep.{suffix}: not valid {kind}: nested too deeply"
        ):
            load_sensor(deep)
