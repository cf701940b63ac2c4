"""Dataset frames carry the sensor's realism settings as korvex-scan writes them: per-point fields,
seeded noise per frame, LAS classes by label name (rule names included); motion is refused."""

import dataclasses
import json

import laspy
import numpy as np
import pytest
import yaml

from korvex_tools import IntensityModel, NoiseModel, Realism, ToolsError
from korvex_tools.cli.scan import main
from korvex_tools.dataset import read_manifest, run_dataset
from korvex_tools.output.hits import known_fields
from korvex_tools.output.labels import label_names
from korvex_tools.output.las import asprs_classes
from korvex_tools.output.writers import write_points
from korvex_tools.sensing.motion import MotionModel
from korvex_tools.sensing.scanning import scan_frame
from support.datasets import CITY_SEED, CITY_TRIANGLES

TREES = {"label": 42, "Parent": "^Tree_", "label_name": "tree"}


@pytest.fixture(scope="module")
def city_with_rules(city):
    return dataclasses.replace(city, rules=[TREES])


@pytest.fixture(scope="module")
def realism_sensor(sensor):
    realism = Realism(
        intensity=IntensityModel(reflectivity={"road": 0.1, 42: 0.8}, default=0.5),
        noise=NoiseModel(range_sigma=0.02, dropout=0.05, seed=7),
        fields=("ring", "time", "instance"),
    )
    return dataclasses.replace(sensor, realism=realism)


def _file_contents(path):
    """Every array a frame file holds, by name: the .npz arrays, or the LAS point dimensions."""
    if path.suffix == ".npz":
        with np.load(path) as data:
            return {name: data[name] for name in data.files}
    points = laspy.read(path).points
    return {name: np.asarray(points[name]) for name in points.array.dtype.names}


@pytest.mark.parametrize("fmt", ["npz", "las"])
def test_frames_hold_the_fields_and_classes_of_a_scan_frame_of_the_same_sensor(
    fmt, make_job, city_with_rules, realism_sensor, frames, tmp_path
):
    # A trajectory's frames and a single pose: each draws the noise of its own index.
    tasks = [frames[1], frames[4], frames[6]]
    job = make_job(scene=city_with_rules, sensor=realism_sensor, frames=tasks, fmt=fmt)
    report = run_dataset(job, "local", workers=2)
    assert (report.scanned, report.failed) == (3, {})

    lidar = city_with_rules.make_lidar()
    names = label_names(lidar, city_with_rules.class_names, city_with_rules.rules)
    reference = tmp_path / "reference"
    reference.mkdir()
    rows = {row["frame"]: row for row in read_manifest(job.out)}
    for task in tasks:
        frame = scan_frame(
            lidar,
            realism_sensor,
            task.platform,
            time=task.time,
            index=task.index,
            scene=city_with_rules,
        )
        expected_path = reference / f"{task.stem}.{fmt}"
        written = write_points(
            expected_path,
            frame.rows,
            fmt,
            fields=known_fields(frame),
            sensor_pose=frame.sensor_pose,
            time=frame.time,
            classification=asprs_classes(names),
        )
        got = _file_contents(job.out / rows[task.index]["file"])
        expected = _file_contents(expected_path)
        assert sorted(got) == sorted(expected)
        for name in expected:
            np.testing.assert_array_equal(got[name], expected[name], err_msg=name)
        labels = got["label"]
        values, counts = np.unique(labels, return_counts=True)
        assert rows[task.index]["hits"] == written == len(labels) > 0
        assert rows[task.index]["label_counts"] == dict(zip(values.tolist(), counts.tolist()))
        if fmt == "npz":
            assert {"intensity", "ring", "time", "instance"} <= set(got)
        else:
            # The trees of the rule are vegetation (5), not class 42.
            assert np.any(labels == 42)
            assert set(got["classification"][labels == 42].tolist()) == {5}
            assert np.any(got["intensity"] > 0)


def test_the_job_record_names_the_labels_of_the_rules(make_job, city_with_rules):
    job = make_job(scene=city_with_rules, frames=[])
    report = run_dataset(job, "local", workers=1)
    record = json.loads((job.out / "dataset.json").read_text())
    assert record["labels"]["42"] == "tree" == report.names[42]
    assert record["labels"]["9"] == "vegetation"


def test_the_command_writes_the_frames_korvex_scan_writes_for_the_same_sensor(tmp_path, capsys):
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(
        yaml.safe_dump(
            {
                "preset": "spin-16",
                "azimuth_resolution": 3.0,
                "intensity": {"default": 0.5},
                "fields": ["ring", "time"],
            }
        )
    )
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps([TREES]))
    common = [
        *("--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)),
        *("--sensor", str(sensor), "--rules", str(rules), "--frames", "2"),
        *("--format", "npz,las", "--no-progress"),
    ]
    assert main([*common, "--out", str(tmp_path / "scan")]) == 0
    assert main(["dataset", *common, "--out", str(tmp_path / "data"), "--workers", "2"]) == 0
    capsys.readouterr()
    for index in range(2):
        for fmt in ("npz", "las"):
            name = f"frame_{index:06d}.{fmt}"
            got = _file_contents(tmp_path / "data" / name)
            expected = _file_contents(tmp_path / "scan" / name)
            assert sorted(got) == sorted(expected)
            for key in expected:
                np.testing.assert_array_equal(got[key], expected[key], err_msg=f"{name}: {key}")
    scanned = json.loads((tmp_path / "scan" / "labels.json").read_text())
    recorded = json.loads((tmp_path / "data" / "dataset.json").read_text())["labels"]
    assert scanned["42"] == "tree"
    assert {label: recorded[label] for label in scanned} == scanned


def test_a_sensor_with_motion_distortion_is_refused_by_a_job(make_job, realism_sensor):
    moving = dataclasses.replace(
        realism_sensor, realism=dataclasses.replace(realism_sensor.realism, motion=MotionModel())
    )
    with pytest.raises(ToolsError, match=r"motion distortion .*`motion` setting"):
        make_job(sensor=moving)


def test_the_command_refuses_motion_distortion_in_one_line_before_writing(tmp_path, capsys):
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(yaml.safe_dump({"preset": "spin-16", "motion": {"knots": 8}}))
    out = tmp_path / "data"
    status = main(
        ["dataset", "--city", "--triangles", "5000", "--sensor", str(sensor), "--out", str(out)]
    )
    error = capsys.readouterr().err
    assert status == 1
    assert error.count("\n") == 1 and "`motion`" in error
    assert not out.exists()
