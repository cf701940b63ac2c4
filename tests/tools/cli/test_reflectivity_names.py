"""A sensor file's reflectivity table names labels as the run shows them, a rule's `label_name`
included; a name no label bears is refused before the run starts, naming the sensor file."""

import json

import numpy as np
import pytest
import yaml

from korvex_tools import (
    Pose,
    SensorFileError,
    check_rules,
    generate_city,
    load_scene,
    load_sensor,
    scan_frame,
)
from korvex_tools.cli.scan import main
from korvex_tools.output.labels import label_names
from korvex_tools.scene.city import city_label_names
from korvex_tools.sensing.reflectivity_names import check_reflectivity_names, run_label_names

RULES = [
    {"label": 6, "Parent": "^Car_"},
    {"label": 9, "Parent": "^Tree", "label_name": "vegetation"},
]


def sensor_file(tmp_path, reflectivity):
    path = tmp_path / "sensor.yaml"
    content = {"preset": "spin-16", "intensity": {"reflectivity": reflectivity}}
    path.write_text(yaml.safe_dump(content))
    return path


@pytest.fixture
def rules_file(tmp_path):
    path = tmp_path / "rules.yaml"
    path.write_text(yaml.safe_dump(RULES))
    return path


def test_a_rules_label_name_sets_a_reflectivity_in_korvex_scan(tmp_path, street_glb, rules_file):
    out = tmp_path / "out"
    sensor = sensor_file(tmp_path, {"vegetation": 0.05})
    argv = [str(street_glb), "--sensor", str(sensor), "--rules", str(rules_file)]
    argv += ["--start", "0", "0", "1", "--format", "npz", "--out", str(out), "--no-progress"]
    assert main(argv) == 0
    assert json.loads((out / "labels.json").read_text())["9"] == "vegetation"
    with np.load(out / "frame_000000.npz") as frame:
        label, intensity = frame["label"], frame["intensity"]
    assert (label == 9).sum() > 10
    assert intensity[label == 9].max() <= 0.05 < intensity[label != 9].max()


@pytest.mark.parametrize("scene", ["file", "city"])
def test_an_unknown_reflectivity_name_is_refused_before_the_header(
    tmp_path, street_glb, rules_file, capsys, scene
):
    out = tmp_path / "out"
    sensor = sensor_file(tmp_path, {"vegetation": 0.3, "lorry": 0.5})
    argv = [str(street_glb)] if scene == "file" else ["--city", "--triangles", "5000"]
    argv += ["--rules", str(rules_file), "--sensor", str(sensor), "--out", str(out)]
    assert main([*argv, "--no-progress"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    known = (
        "building, ground, unclassified, vegetation"
        if scene == "file"
        # The rules file names label 9, which the city calls "tree", "vegetation".
        else "building, car, ground, pedestrian, pole, road, road marking, roof, sidewalk, "
        "street furniture, trunk, unclassified, unlabelled, vegetation"
    )
    assert captured.err == (
        f"korvex-scan: error: {sensor}: `intensity.reflectivity` names an unknown class 'lorry' "
        f"(known: {known})\n"
    )
    assert not out.exists()


def test_the_citys_label_names_are_known_before_it_is_built(rules_file):
    # korvex-scan checks a sensor file against these before it builds the city.
    city = generate_city(10_000, seed=1)
    lidar = city.make_lidar()
    assert city_label_names() == label_names(lidar, city.class_names, city.rules)
    rules = check_rules(yaml.safe_load(rules_file.read_text()))
    lidar.set_class_rules(rules)
    assert city_label_names(rules) == label_names(lidar, city.class_names, rules)


def test_a_scenes_rules_name_reflectivities_in_the_python_api(tmp_path, street_glb):
    scene = load_scene(street_glb)
    scene.rules = RULES
    lidar = scene.make_lidar()
    pose = Pose.from_position_yaw((0.0, 0.0, 1.0))
    sensor = load_sensor(sensor_file(tmp_path, {"vegetation": 0.05}))
    frame = scan_frame(lidar, sensor, pose, scene=scene)
    on_trees = frame.rows[:, 4] == 9
    assert on_trees.sum() > 10 and frame.fields["intensity"][on_trees].max() <= 0.05
    unknown = load_sensor(sensor_file(tmp_path, {"lorry": 0.5}))
    with pytest.raises(SensorFileError) as raised:
        scan_frame(lidar, unknown, pose, scene=scene)
    message = "`intensity.reflectivity` names an unknown class 'lorry' (known: "
    assert str(raised.value) == message + "building, ground, unclassified, vegetation)"
    # What a job checks before its workers build the scene's Lidar.
    names = run_label_names(scene=scene)
    assert names == label_names(lidar, scene.class_names, scene.rules)
    with pytest.raises(SensorFileError) as raised:
        check_reflectivity_names(unknown, names, "sensor.yaml")
    assert str(raised.value) == (
        f"sensor.yaml: {message}building, ground, unclassified, vegetation)"
    )
