"""What a dataset job on the command line shows: its header before the frames, progress with the
workers running, and the pictures its workers draw beside the frames."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from korvex_tools.cli.scan import main
from support.datasets import CITY_SEED, CITY_TRIANGLES

REPO = Path(__file__).resolve().parents[3]
CITY = ["--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)]


def test_the_header_comes_before_the_progress_and_the_lines_count_the_workers(tmp_path):
    # The scene and sensor were printed after the frames, and the progress did not say how many
    # workers ran.
    command = [sys.executable, "-m", "korvex_tools", "dataset", *CITY, "--sensor", "spin-16"]
    command += ["--frames", "4", "--workers", "2", "--format", "npz", "--progress-interval", "0"]
    done = subprocess.run(
        [*command, "--out", str(tmp_path / "data")],
        cwd=REPO,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": str(REPO)},
    )
    assert done.returncode == 0, done.stdout
    lines = done.stdout.splitlines()
    assert lines[0].startswith("scene: city (") and lines[1].startswith("sensor: spin-16, ")
    progress = [line for line in lines if line.startswith("korvex-scan dataset: ")]
    assert lines.index(progress[0]) == 2
    assert [line.split()[2] for line in progress] == ["1/4", "2/4", "3/4", "4/4"]
    assert all(line.endswith(", 2 workers") for line in progress)
    # The first frame's time is the workers' start-up: the rate counts from it, so it has none.
    assert progress[0] == "korvex-scan dataset: 1/4 frames, 2 workers"
    assert lines[lines.index(progress[-1]) + 1].startswith("frames: 4 in 1 sequence(s); ")


def test_the_workers_draw_the_pictures_of_every_nth_frame_as_korvex_scan_does(tmp_path, capsys):
    # A dataset job had no --pictures.
    common = [*CITY, "--sensor", "spin-16", "--frames", "3", "--format", "npz", "--no-progress"]
    scan = tmp_path / "scan"
    assert main([*common, "--pictures-every", "2", "--out", str(scan)]) == 0
    job = tmp_path / "job"
    argv = ["dataset", *common, "--pictures-every", "2", "--workers", "2", "--out", str(job)]
    assert main(argv) == 0
    assert f"written: npz + pictures every 2 frames in {job}; " in capsys.readouterr().out
    pictures = sorted(path.name for path in job.glob("*.png"))
    assert pictures == [f"frame_00000{i}_{kind}.png" for i in (0, 2) for kind in ("bev", "range")]
    for name in pictures:
        assert (job / name).read_bytes() == (scan / name).read_bytes(), name


@pytest.mark.parametrize(
    "option, message",
    [
        (["--pictures-every", "0"], "--pictures-every must be at least 1"),
        (["--pictures", "--pictures-every", "-3"], "--pictures-every must be at least 1"),
    ],
)
def test_bad_picture_options_are_one_line(tmp_path, option, message, capsys):
    assert main(["dataset", *CITY, *option, "--out", str(tmp_path / "data")]) == 1
    assert capsys.readouterr().err == f"korvex-scan dataset: error: {message}\n"
