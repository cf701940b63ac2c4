"""The small JSON and YAML files the tools read (sensors, rules, class tables, frames): read as
written, a YAML file as its JSON twin, and a key given twice refused."""

import pytest

from korvex_tools import (
    ClassTable,
    RuleError,
    SceneFileError,
    SensorFileError,
    ToolsError,
    load_rules,
    load_sensor,
    preset,
)
from korvex_tools.dataset.frames_files import load_frames


def frames(path):
    return load_frames(path, preset("spin-16"))


# kind: (reader, error, YAML text, the key's line, JSON text)
TWICE = {
    "sensor": (
        load_sensor,
        SensorFileError,
        "preset: spin-16\nnoise: {range_sigma: 0.1}\nnoise: {dropout: 0.5}\n",
        "noise",
        3,
        '{"preset": "spin-16", "noise": {"range_sigma": 0.1}, "noise": {"dropout": 0.5}}',
    ),
    "sensor, nested": (
        load_sensor,
        SensorFileError,
        "preset: spin-16\nnoise:\n  range_sigma: 0.1\n  range_sigma: 0.5\n",
        "range_sigma",
        4,
        '{"preset": "spin-16", "noise": {"range_sigma": 0.1, "range_sigma": 0.5}}',
    ),
    "rules": (
        load_rules,
        RuleError,
        "- {label: 1, Parent: '^Tree'}\n- {label: 2, Parent: '^Car', Parent: '^Bus'}\n",
        "Parent",
        2,
        '[{"label": 1, "Parent": "^Tree"}, {"label": 2, "Parent": "^Car", "Parent": "^Bus"}]',
    ),
    "class table": (
        ClassTable.from_file,
        SceneFileError,
        "Car: [6, car]\nRoad: [2, road]\nCar: [7, truck]\n",
        "Car",
        3,
        '{"Car": [6, "car"], "Road": [2, "road"], "Car": [7, "truck"]}',
    ),
    "frames": (
        frames,
        ToolsError,
        "- {position: [0, 0, 0], yaw: 0}\n- {position: [5, 0, 0], yaw: 0, yaw: 90}\n",
        "yaw",
        2,
        '[{"position": [0, 0, 0], "yaw": 0}, {"position": [5, 0, 0], "yaw": 0, "yaw": 90}]',
    ),
}


@pytest.mark.parametrize("suffix", [".yaml", ".json"])
@pytest.mark.parametrize("kind", list(TWICE))
def test_a_key_given_twice_is_refused_naming_the_key_and_the_file(tmp_path, kind, suffix):
    # The last one was kept without a word: a whole `noise` block vanished.
    read, error, yaml_text, key, line, json_text = TWICE[kind]
    path = tmp_path / f"input{suffix}"
    path.write_text(yaml_text if suffix == ".yaml" else json_text)
    with pytest.raises(error) as raised:
        read(path)
    where = f" (line {line})" if suffix == ".yaml" else ""
    assert str(raised.value) == f"{path}: the key `{key}` is given twice in one mapping{where}"


def test_a_key_may_override_one_merged_into_its_mapping(tmp_path):
    path = tmp_path / "sensor.yaml"
    path.write_text(
        "preset: spin-16\nnoise: {<<: {range_sigma: 0.1, dropout: 0.2}, dropout: 0.3}\n"
    )
    noise = load_sensor(path).realism.noise
    assert (noise.range_sigma, noise.dropout) == (0.1, 0.3)


def test_class_table_keys_are_the_text_the_file_holds(tmp_path):
    # YAML 1.1 read these names as False, 83, 1.1 and True, and the nodes they name got no class.
    path = tmp_path / "classes.yaml"
    path.write_text("No: [1, sign]\n0123: [2, box]\n1.10: [3, mast]\ntrue: [4, pole]\n~: [5, x]\n")
    table = ClassTable.from_file(path)
    assert table.names == {
        "No": (1, "sign"),
        "0123": (2, "box"),
        "1.10": (3, "mast"),
        "true": (4, "pole"),
        "~": (5, "x"),
    }
    assert table.lookup("0123") == (2, "box") and table.lookup("83") is None


@pytest.mark.parametrize(
    "yaml_text, json_text",
    [
        # "must be a list of numbers": YAML 1.1 takes a float without a dot for text.
        (
            "type: spinning\nelevations: [-1e1, 0, 1e1, 2.5E-1]\n",
            '{"type": "spinning", "elevations": [-1e1, 0, 1e1, 2.5E-1]}',
        ),
        (
            "type: spinning\nelevations: [0, 1]\nfiring_offsets: [0, 2E-6]\n"
            "azimuth_offsets: [1e-1, -1e-1]\n",
            '{"type": "spinning", "elevations": [0, 1], "firing_offsets": [0, 2E-6], '
            '"azimuth_offsets": [1e-1, -1e-1]}',
        ),
        # YAML 1.1 read whole numbers with leading zeros as octal: a seed 0123 was 83.
        (
            "preset: spin-16\nnoise: {seed: 0123}\nbeam: {divergence: 0.3, samples: 010}\n",
            '{"preset": "spin-16", "noise": {"seed": 123}, "beam": {"divergence": 0.3, '
            '"samples": 10}}',
        ),
        # The class 0123 was class 83 in YAML, an octal number, and 123 in JSON.
        (
            "preset: spin-16\nintensity: {reflectivity: {0123: 0.3, 9: 0.4, No: 0.5}}\n",
            '{"preset": "spin-16", "intensity": {"reflectivity": {"0123": 0.3, "9": 0.4, '
            '"No": 0.5}}}',
        ),
    ],
)
def test_a_yaml_sensor_file_reads_as_its_json_twin(tmp_path, yaml_text, json_text):
    (tmp_path / "sensor.yaml").write_text(yaml_text)
    (tmp_path / "sensor.json").write_text(json_text)
    from_yaml, from_json = (
        load_sensor(tmp_path / "sensor.yaml"),
        load_sensor(tmp_path / "sensor.json"),
    )
    assert from_yaml.elevations_deg == from_json.elevations_deg
    assert from_yaml.firing_offsets_s == from_json.firing_offsets_s
    assert from_yaml.azimuth_offsets_deg == from_json.azimuth_offsets_deg
    assert from_yaml.realism == from_json.realism


def test_a_value_that_is_no_number_is_named(tmp_path):
    path = tmp_path / "sensor.yaml"
    path.write_text("type: spinning\nelevations: [-10, 1e, 10]\n")
    with pytest.raises(SensorFileError) as raised:
        load_sensor(path)
    assert str(raised.value) == f"{path}: `elevations` must be a list of numbers, not holding '1e'"
