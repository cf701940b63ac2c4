"""korvex-scan's and dataset jobs' --rerun: refused before the scene is loaded when it cannot be
written, and a part of the run (--rerun-every, --rerun-points) recorded alike by both."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from korvex_tools.cli.scan import main
from korvex_tools.dataset import read_manifest
from korvex_tools.output.rerun_recording import even_selection
from support.datasets import CITY_SEED, CITY_TRIANGLES
from support.recordings import recorded_points

REPO = Path(__file__).resolve().parents[3]
COMMANDS = pytest.mark.parametrize("command", [[], ["dataset"]], ids=["scan", "dataset"])


def run_command(argv, cwd, pythonpath):
    return subprocess.run(
        [sys.executable, "-m", "korvex_tools", *argv],
        cwd=cwd,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(map(str, pythonpath))},
        capture_output=True,
        text=True,
        timeout=300,
    )


@COMMANDS
def test_without_rerun_sdk_the_recording_is_refused_before_the_scene_is_loaded(tmp_path, command):
    # Without rerun-sdk the run loaded the scene first, and failed leaving an empty output folder.
    missing = tmp_path / "missing"
    (missing / "rerun").mkdir(parents=True)
    (missing / "rerun" / "__init__.py").write_text("raise ImportError('no rerun here')\n")
    work = tmp_path / "work"
    work.mkdir()
    argv = [*command, "no-such-street.glb", "--rerun", "rec/run.rrd", "--out", "out"]
    done = run_command(argv, work, [missing, REPO])
    prog = " ".join(["korvex-scan", *command])
    assert (done.returncode, done.stderr) == (
        1,
        f"{prog}: error: rec/run.rrd: writing a Rerun recording needs the rerun-sdk package "
        "(pip install korvex[viewer])\n",
    )
    assert os.listdir(work) == []


@COMMANDS
@pytest.mark.parametrize(
    "options, status, message",
    [
        (
            ["--rerun", "run.xyz"],
            1,
            "run.xyz: a Rerun recording is a .rrd file; give a name ending in .rrd",
        ),
        (
            ["--rerun", "run.rrd", "--rerun-every", "0"],
            2,
            "argument --rerun-every: must be 1 or more, not 0",
        ),
        (
            ["--rerun", "run.rrd", "--rerun-points", "many"],
            2,
            "argument --rerun-points: not a whole number: 'many'",
        ),
        (
            ["--rerun-every", "2"],
            1,
            "--rerun-every and --rerun-points choose what --rerun records; give --rerun",
        ),
    ],
    ids=["no-rrd-name", "every-0", "points-no-number", "without-rerun"],
)
def test_a_recording_that_cannot_be_written_is_refused_in_one_line_before_the_scene(
    tmp_path, monkeypatch, capsys, command, options, status, message
):
    monkeypatch.chdir(tmp_path)
    assert status_of([*command, "no-such-street.glb", *options, "--out", "out"]) == status
    prog = " ".join(["korvex-scan", *command])
    assert capsys.readouterr().err == f"{prog}: error: {message}\n"
    assert os.listdir(tmp_path) == []


def status_of(argv):
    """korvex-scan's exit status for ``argv``, a bad command line's (argparse exits) included."""
    try:
        return main(argv)
    except SystemExit as exit:
        return exit.code


def test_a_dataset_job_records_the_frames_and_points_korvex_scan_records(tmp_path, capsys):
    pytest.importorskip("rerun")
    frames = 5
    run = [
        *("--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)),
        *("--sensor", "spin-16", "--frames", str(frames), "--no-progress", "--format", "npz"),
    ]
    every = ["--rerun-every", "2", "--rerun-points", "700"]
    scanned = tmp_path / "scan"
    assert main([*run, *every, "--rerun", str(scanned / "run.rrd"), "--out", str(scanned)]) == 0
    job = tmp_path / "job"
    dataset = ["dataset", *run, "--out", str(job), "--workers", "2"]
    assert main([*dataset, *every, "--rerun", str(job / "run.rrd")]) == 0

    expected = recorded_points(scanned / "run.rrd")
    assert sorted(expected) == [0, 2, 4]
    for index, points in expected.items():
        with np.load(scanned / f"frame_{index:06d}.npz") as data:
            hits = data["xyz"]
        assert len(hits) > 700
        np.testing.assert_array_equal(points, hits[even_selection(len(hits), 700)])
    assembled = recorded_points(job / "run.rrd")
    assert sorted(assembled) == sorted(expected)
    for index, points in expected.items():
        np.testing.assert_array_equal(assembled[index], points)
    # Only the frames recorded leave their points for the recording.
    files = {row["frame"]: row["files"] for row in read_manifest(job)}
    assert files[1] == ["frame_000001.npz"]
    assert files[2] == ["frame_000002.npz", "parts/frame_000002.npz"]

    # Another choice of frames resumes the job: the frames that now lack their points are
    # scanned again, and the recording holds every frame.
    capsys.readouterr()
    assert main([*dataset, "--rerun", str(job / "run.rrd")]) == 0
    assert "3 already complete, 2 scanned" in capsys.readouterr().out
    everything = recorded_points(job / "run.rrd")
    assert sorted(everything) == list(range(frames))
    assert all(len(everything[i]) > 700 for i in range(frames))
