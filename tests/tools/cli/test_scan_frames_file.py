"""korvex-scan --frames-file: the frames of a dataset job's frames file, scanned in one process,
and summarised as a dataset job of them is."""

import re

import numpy as np
import pytest
import yaml

from korvex_tools.cli.scan import main
from support.datasets import CITY_SEED, CITY_TRIANGLES, npz_points

CITY = ["--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)]


@pytest.fixture
def frames_file(tmp_path):
    path = tmp_path / "frames.yaml"
    content = [
        {"trajectory": "line", "speed": 12, "frames": 2},
        {"position": [20, 90, 1.8], "yaw": 90},
    ]
    path.write_text(yaml.safe_dump(content))
    return path


@pytest.fixture
def sensor_file(tmp_path):
    # A short range, so that some hits are beyond it and not written.
    path = tmp_path / "sensor.yaml"
    path.write_text(yaml.safe_dump({"preset": "spin-16", "max_range": 30}))
    return path


def _summary(text):
    """The summary's lines: from the hits line on."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("hits: "))
    return lines[start:]


def test_a_frames_file_is_scanned_as_a_dataset_job_scans_it_and_summarised_alike(
    tmp_path, frames_file, sensor_file, capsys
):
    # korvex-scan knew only its line, circle and static paths; a dataset job's summary counted
    # every hit where korvex-scan counts the points written.
    common = [*CITY, "--sensor", str(sensor_file), "--frames-file", str(frames_file)]
    common += ["--format", "npz", "--no-progress"]
    assert main([*common, "--out", str(tmp_path / "scan")]) == 0
    scanned = capsys.readouterr().out
    assert main(["dataset", *common, "--workers", "2", "--out", str(tmp_path / "job")]) == 0
    job = capsys.readouterr().out
    assert "frames: 3; written: npz in " in scanned.splitlines()[1]
    for index in range(3):
        name = f"frame_{index:06d}.npz"
        for ours, theirs in zip(
            npz_points(tmp_path / "scan" / name), npz_points(tmp_path / "job" / name), strict=True
        ):
            np.testing.assert_array_equal(ours, theirs)
    assert _summary(scanned) == _summary(job)
    found = re.fullmatch(
        r"hits: (\d+) of \d+ rays \([\d.]+%\); (\d+) within range and written, "
        r"(\d+) beyond the range and not written",
        _summary(job)[0],
    )
    hits, written, beyond = (int(found[k]) for k in (1, 2, 3))
    points = sum(len(npz_points(tmp_path / "job" / f"frame_{i:06d}.npz")[2]) for i in range(3))
    assert written == points == hits - beyond and beyond > 0
    assert f"label histogram of the {points} points written:" in _summary(job)


def test_every_frame_file_a_dataset_job_writes_is_the_one_korvex_scan_writes(
    tmp_path, frames_file, sensor_file, capsys
):
    # Both write through one frame output: the same frames give the same files, byte for byte
    # (an .npz holds the time it was written in its zip entries, so its arrays are compared).
    formats = ["ply", "las", "laz", "pcd", "npz"]
    common = [*CITY, "--sensor", str(sensor_file), "--frames-file", str(frames_file)]
    common += ["--format", ",".join(formats), "--no-progress"]
    assert main([*common, "--out", str(tmp_path / "scan")]) == 0
    assert main(["dataset", *common, "--workers", "2", "--out", str(tmp_path / "job")]) == 0
    capsys.readouterr()
    for index in range(3):
        for fmt in formats:
            ours, theirs = (tmp_path / run / f"frame_{index:06d}.{fmt}" for run in ("scan", "job"))
            if fmt == "npz":
                with np.load(ours) as a, np.load(theirs) as b:
                    assert sorted(a.files) == sorted(b.files)
                    for key in a.files:
                        np.testing.assert_array_equal(a[key], b[key])
            else:
                assert ours.read_bytes() == theirs.read_bytes(), ours.name


@pytest.mark.parametrize(
    "extra, content, message",
    [
        (
            ["--frames", "2"],
            [{"position": [0, 0, 2], "yaw": 0}],
            "give either --frames-file or --frames",
        ),
        (
            [],
            {"trajectory": "line"},
            "{path}: a frames file must hold a list of trajectories and poses",
        ),
        (
            [],
            [{"position": [0, 0, 2], "yaw": 0}, {"trajectory": "spiral", "frames": 2}],
            "{path}: element 1: unknown trajectory 'spiral' (known: line, circle, static)",
        ),
    ],
)
def test_a_bad_frames_file_is_one_line_naming_it(tmp_path, extra, content, message, capsys):
    path = tmp_path / "frames.yaml"
    path.write_text(yaml.safe_dump(content))
    argv = [*CITY, "--frames-file", str(path), *extra, "--out", str(tmp_path / "out")]
    assert main(argv) == 1
    assert capsys.readouterr().err == f"korvex-scan: error: {message.format(path=path)}\n"
