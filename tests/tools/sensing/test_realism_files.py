"""Realism settings in sensor files, and korvex-scan running with them: every setting off unless
given, each mistake one line naming the file and the setting."""

import json

import numpy as np
import pytest
import yaml

from korvex_tools import (
    BeamModel,
    IntensityModel,
    MotionModel,
    NoiseModel,
    Realism,
    RosetteSensor,
    SpinningSensor,
    ToolsError,
    load_sensor,
)
from korvex_tools.cli import scan as scan_command
from korvex_tools.output import frame_output

pytestmark = pytest.mark.quick

FULL = {
    "type": "spinning",
    "elevations": [-2.0, 0.0, 2.0],
    "azimuth_offsets": [0.0, 0.5, -0.5],
    "firing_offsets": [0.0, 2e-6, 4e-6],
    "azimuth_resolution": 0.17,
    "rotation_hz": 10,
    "frame_time": 0.1,
    "intensity": {"reflectivity": {"road": 0.12, "6": 0.7}, "default": 0.4, "reference_range": 12},
    "noise": {
        "range_sigma": 0.02,
        "angle_sigma": 0.01,
        "dropout": 0.01,
        "range_loss_start": 60,
        "seed": 5,
    },
    "beam": {"divergence": 0.3, "samples": 5, "mode": "all", "max_returns": 2},
    "motion": True,
    "fields": ["ring", "time", "azimuth", "range", "instance"],
}


def write(path, content):
    path.write_text(json.dumps(content) if path.suffix == ".json" else yaml.safe_dump(content))
    return path


@pytest.mark.parametrize("suffix", [".json", ".yaml"])
def test_a_sensor_file_sets_every_realism_feature(tmp_path, suffix):
    sensor = load_sensor(write(tmp_path / f"sensor{suffix}", FULL))
    assert isinstance(sensor, SpinningSensor)
    assert sensor.columns == 2118 and sensor.azimuth_offsets_deg == (0.0, 0.5, -0.5)
    assert sensor.firing_offsets_s == (0.0, 2e-6, 4e-6)
    assert sensor.realism == Realism(
        intensity=IntensityModel(
            reflectivity={"road": 0.12, 6: 0.7}, default=0.4, reference_range=12
        ),
        noise=NoiseModel(
            range_sigma=0.02, angle_sigma=0.01, dropout=0.01, range_loss_start=60, seed=5
        ),
        beam=BeamModel(divergence=0.3, samples=5, mode="all", max_returns=2),
        motion=MotionModel(),
        fields=("ring", "time", "azimuth", "range", "instance"),
    )


def test_without_realism_settings_everything_is_off(tmp_path):
    sensor = load_sensor(write(tmp_path / "s.yaml", {"preset": "spin-16"}))
    assert sensor.realism.is_off and sensor.realism.produced_fields() == ()


def test_presets_and_the_rosette_take_realism_settings(tmp_path):
    sensor = load_sensor(
        write(
            tmp_path / "s.yaml",
            {"preset": "rosette-70", "points": 500, "noise": {"range_sigma": 0.1}},
        )
    )
    assert isinstance(sensor, RosetteSensor) and sensor.points == 500
    assert sensor.realism.noise == NoiseModel(range_sigma=0.1)
    rosette = load_sensor(
        write(
            tmp_path / "r.yaml",
            {"type": "rosette", "points": 100, "fov": 40, "prism_hz": [50, -31]},
        )
    )
    assert (rosette.points, rosette.fov_deg, rosette.prism_hz) == (100, 40.0, (50.0, -31.0))


# `fields: [intensity]` was refused as an unknown field although frames carry an intensity field:
# asking for it now switches the intensity settings on with their defaults, as `intensity: {}`.
@pytest.mark.parametrize(
    "given, wanted",
    [
        (
            {"fields": ["intensity", "ring"]},
            Realism(intensity=IntensityModel(), fields=("ring",)),
        ),
        ({"fields": ["intensity"]}, Realism(intensity=IntensityModel())),
        (
            {"intensity": {"default": 0.3}, "fields": ["intensity"]},
            Realism(intensity=IntensityModel(default=0.3)),
        ),
        (
            {"fields": ["intensity"], "noise": {"min_intensity": 0.1}},
            Realism(intensity=IntensityModel(), noise=NoiseModel(min_intensity=0.1)),
        ),
    ],
)
def test_the_intensity_field_asks_for_the_default_intensity_settings(tmp_path, given, wanted):
    sensor = load_sensor(write(tmp_path / "sensor.yaml", {"preset": "spin-16", **given}))
    assert sensor.realism == wanted
    spelled_out = write(tmp_path / "same.yaml", {"preset": "spin-16", **wanted.describe()})
    assert load_sensor(spelled_out).realism == sensor.realism
    assert sensor.realism.produced_fields()[0] == "intensity"


MISTAKES = {
    "negative sigma": (
        {"noise": {"range_sigma": -0.5}},
        "`noise.range_sigma` must not be negative, not -0.5",
    ),
    "divergence of 90": (
        {"beam": {"divergence": 90}},
        "`beam.divergence` must lie above 0 and below 10 degrees, not 90",
    ),
    "no divergence": ({"beam": {"samples": 3}}, "`beam` needs a `divergence` in degrees"),
    "elevations of the wrong length": ({"channels": 4}, "`elevations` has 3 values for 4 channels"),
    "offsets of the wrong length": (
        {"azimuth_offsets": [0, 1]},
        "`azimuth_offsets` has 2 values for 3 channels",
    ),
    "unknown noise setting": (
        {"noise": {"sigma": 1}},
        "unknown key `sigma` of a noise (did you mean `angle_sigma`?); known keys: angle_sigma, "
        "dropout, min_intensity, range_loss_start, range_sigma, seed",
    ),
    "noise not a mapping": ({"noise": 0.1}, "`noise` must be a mapping of settings"),
    "unknown field": (
        {"fields": ["ring", "colour"]},
        "`fields` has unknown field(s) colour (known: intensity, ring, time, azimuth, range, "
        "instance)",
    ),
    "weak returns without intensity": (
        {"intensity": None, "noise": {"min_intensity": 0.1}},
        "`noise.min_intensity` needs the `intensity` settings",
    ),
    "reflectivity above 1": (
        {"intensity": {"reflectivity": {"road": 3}}},
        "`intensity.reflectivity.road` must lie between 0 and 1, not 3",
    ),
    "loss beyond the range": (
        {"max_range": 50, "noise": {"range_loss_start": 80}},
        "`noise.range_loss_start` (80 m) must lie below the maximum range (50 m)",
    ),
    "bad mode": (
        {"beam": {"divergence": 0.2, "mode": "median"}},
        "`beam.mode` must be one of first, last, strongest, all, not 'median'",
    ),
}


@pytest.mark.parametrize("case", list(MISTAKES))
def test_a_mistake_names_the_file_and_the_setting(tmp_path, case):
    change, message = MISTAKES[case]
    content = {
        **{k: v for k, v in FULL.items() if k not in ("noise", "beam", "intensity")},
        **change,
    }
    path = write(tmp_path / "sensor.yaml", content)
    with pytest.raises(ToolsError) as raised:
        load_sensor(path)
    assert str(raised.value) == f"{path}: {message}"


def test_korvex_scan_runs_with_realism_and_hands_the_fields_to_the_writer(
    tmp_path, monkeypatch, capsys
):
    sensor = {k: v for k, v in FULL.items() if k != "elevations"}
    sensor.update(
        channels=16,
        vertical_fov=[-15, 15],
        azimuth_offsets=[0.0] * 16,
        firing_offsets=[0.0] * 16,
        azimuth_resolution=1.0,
    )
    path = write(tmp_path / "sensor.yaml", sensor)
    written = []
    monkeypatch.setattr(
        frame_output,
        "write_points",
        lambda target, rows, fmt, **options: written.append((target, rows, options)),
    )
    out = tmp_path / "out"
    argv = [
        "--city",
        "--triangles",
        "10000",
        "--sensor",
        str(path),
        "--frames",
        "2",
        "--trajectory",
        "line",
        "--speed",
        "15",
        "--format",
        "ply",
        "--out",
        str(out),
        "--no-progress",
        "--pictures",
    ]
    assert scan_command.main(argv) == 0
    assert len(written) == 2
    target, rows, options = written[1]
    assert target.name == "frame_000001.ply" and len(rows) == 2 * 16 * 360
    fields = options["fields"]
    assert list(fields) == [
        "intensity",
        "ring",
        "time",
        "azimuth",
        "range",
        "return_number",
        "num_returns",
        "instance",
    ]
    assert all(len(values) == len(rows) for values in fields.values())
    hits = ~np.isnan(rows[:, 0])
    assert (fields["instance"][hits & (rows[:, 4] == 6)] >= 0).all()
    assert (out / "frame_000001_range.png").exists()
    assert "frames: 2" in capsys.readouterr().out


def test_korvex_scan_refuses_a_bad_realism_setting_in_one_line(tmp_path, capsys):
    path = write(tmp_path / "sensor.yaml", {"preset": "spin-16", "beam": {"divergence": 90}})
    out = tmp_path / "out"
    assert (
        scan_command.main(
            [
                "--city",
                "--triangles",
                "10000",
                "--sensor",
                str(path),
                "--out",
                str(out),
                "--no-progress",
            ]
        )
        == 1
    )
    captured = capsys.readouterr()
    assert captured.err == (
        f"korvex-scan: error: {path}: `beam.divergence` must lie above 0 and below 10 degrees, "
        "not 90\n"
    )
    assert not out.exists()


def test_a_dataset_job_describes_the_realism_settings_that_are_on(tmp_path):
    from korvex_tools.dataset.job import describe_sensor

    plain = describe_sensor(load_sensor(write(tmp_path / "plain.yaml", {"preset": "spin-16"})))
    assert "realism" not in plain and "azimuth_offsets_deg" not in plain
    noisy = describe_sensor(
        load_sensor(
            write(
                tmp_path / "noisy.yaml",
                {"preset": "spin-16", "noise": {"dropout": 0.1}, "fields": ["ring"]},
            )
        )
    )
    assert json.loads(json.dumps(noisy["realism"])) == {
        "noise": {
            "range_sigma": 0.0,
            "angle_sigma": 0.0,
            "dropout": 0.1,
            "min_intensity": 0.0,
            "range_loss_start": None,
            "seed": 0,
        },
        "fields": ["ring"],
    }
