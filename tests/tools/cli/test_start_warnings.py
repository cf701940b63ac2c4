"""korvex-scan warns of a run that looks fine and sees little: a sensor at ground level, and
frames without a point within range (one line for the whole run)."""

import pytest
import yaml

from korvex_tools.cli import main

CITY = ["--city", "--triangles", "10000", "--sensor", "spin-16", "--format", "npz"]
ON_THE_GROUND = (
    "korvex-scan: warning: the sensor starts at ground level: the surface of 'Ground' straight "
    "below (30, 30, {z}) is {cm} cm from it; --start is the platform's position, and the "
    "sensor's mounting is added to it (a preset has none): give a Z above the ground (1.8 m over "
    "it on a car's roof)\n"
)


def mounted(tmp_path, height):
    path = tmp_path / "mounted.yaml"
    path.write_text(yaml.safe_dump({"preset": "spin-16", "pose": {"position": [0, 0, height]}}))
    return ["--sensor", str(path)]


@pytest.mark.parametrize(
    "z, mount, warning",
    [
        # A preset is mounted at the platform's origin: a --start on the ground put the sensor
        # there without a word, and the run saw little but the ground around it.
        ("0", None, ON_THE_GROUND.format(z=0, cm=0)),
        ("0.03", None, ON_THE_GROUND.format(z=0.03, cm=3)),
        ("0.06", None, ""),  # beyond 5 cm
        ("1.8", None, ""),
        ("0", 1.8, ""),  # the sensor file's mounting is added to the platform's position
        ("-1.79", 1.8, ON_THE_GROUND.format(z=0.01, cm=1)),
    ],
)
def test_a_sensor_starting_at_ground_level_warns(tmp_path, capsys, z, mount, warning):
    sensor = mounted(tmp_path, mount) if mount is not None else []
    argv = [*CITY, *sensor, "--start", "30", "30", z, "--out", str(tmp_path), "--no-progress"]
    assert main(argv) == 0
    assert capsys.readouterr().err == warning


@pytest.mark.parametrize("command", [[], ["dataset", "--workers", "1"]])
@pytest.mark.parametrize(
    "start, speed, frames, empty",
    [
        (-700, 10, 3, "3 of 3 frames"),
        # Through the city at 1 km/s, 100 m a frame, with a range of 100 m: the first frame is
        # short of it and the last past it.
        (-150, 1000, 5, "2 of 5 frames"),
    ],
)
def test_frames_without_points_within_range_warn_once_for_the_run(
    tmp_path, capsys, command, start, speed, frames, empty
):
    argv = [
        *command,
        *CITY,
        "--start",
        str(start),
        "36",
        "1.8",
        "--speed",
        str(speed),
        "--frames",
        str(frames),
        "--out",
        str(tmp_path / "out"),
        "--no-progress",
    ]
    assert main(argv) == 0
    prog = "korvex-scan dataset" if command else "korvex-scan"
    assert capsys.readouterr().err == (
        f"{prog}: warning: {empty} have no points within range (the first: frame 0); the sensor "
        "sees nothing there: give --start within the scene, which spans (0, 0, 0) to (72, 72, "
        "21.2911)\n"
    )


def test_a_dataset_job_warns_of_its_sequences_starting_at_ground_level(tmp_path, capsys):
    frames = tmp_path / "frames.yaml"
    poses = [[30, 30, 1.8], [30, 30, 0], [40, 30, 0.02]]
    frames.write_text(yaml.safe_dump([{"position": p, "yaw": 0} for p in poses]))
    argv = ["dataset", *CITY, "--frames-file", str(frames), "--workers", "1", "--no-progress"]
    assert main([*argv, "--out", str(tmp_path / "out")]) == 0
    assert capsys.readouterr().err == (
        "korvex-scan dataset: warning: the sensor starts at ground level in 2 of 3 sequence(s) "
        "(sequence 1: the surface of 'Ground' straight below (30, 30, 0) is 0 cm from it); "
        "--start and the poses of a frames file give the platform's position, and the sensor's "
        "mounting is added to it (a preset has none): give a Z above the ground (1.8 m over it on "
        "a car's roof)\n"
    )
