"""Runs into one output folder never mix: a run's whole-run outputs replace an earlier run's only
when complete, and a second run into a folder that a run is writing is refused."""

import os

import numpy as np
import pytest

import korvex_tools.cli.scan as scan_command
from korvex_tools.cli.scan import main
from support.datasets import killed_writer_part

CITY = ["--city", "--triangles", "10000", "--seed", "2", "--sensor", "spin-16", "--no-progress"]


def run(out, frames, *extra):
    return main([*CITY, "--frames", str(frames), "--out", str(out), *extra])


def contents(folder):
    """Every file below ``folder`` by its path there, with its bytes."""
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file()
    }


def failing_at(monkeypatch, index, error=KeyboardInterrupt):
    """korvex-scan's frames, with ``error`` raised where frame ``index`` would come."""
    original = scan_command.scan_frames

    def frames(*args, **kwargs):
        for frame in original(*args, **kwargs):
            if frame.index == index:
                raise error
            yield frame

    monkeypatch.setattr(scan_command, "scan_frames", frames)


def test_a_shorter_run_replaces_the_sequence_of_a_longer_one_whole(tmp_path):
    # The sequence used to be written in place: 3 frames after 6 left 6 scans beside 3 poses.
    assert run(tmp_path / "out", 6, "--format", "semantic-kitti") == 0
    assert run(tmp_path / "out", 3, "--format", "semantic-kitti") == 0
    sequence = tmp_path / "out" / "sequences" / "00"
    assert sorted(os.listdir(sequence / "velodyne")) == [f"{i:06d}.bin" for i in range(3)]
    assert sorted(os.listdir(sequence / "labels")) == [f"{i:06d}.label" for i in range(3)]
    assert np.loadtxt(sequence / "poses.txt").shape == (3, 12)
    assert len((sequence / "times.txt").read_text().splitlines()) == 3
    assert os.listdir(tmp_path / "out" / "sequences") == ["00"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_a_run_that_fails_part_way_leaves_the_whole_run_outputs_of_the_earlier_run(
    tmp_path, monkeypatch, capsys, error
):
    # A failed run used to leave its scans under the earlier run's poses.txt and times.txt.
    out = tmp_path / "out"
    outputs = ["--format", "semantic-kitti,rosbag", "--rerun", str(out / "run.rrd")]
    assert run(out, 2, *outputs) == 0
    earlier = contents(out)
    failing_at(monkeypatch, 3, error)
    assert run(out, 5, *outputs) != 0
    capsys.readouterr()
    assert contents(out) == earlier
    assert not list(out.rglob(".*.part"))


@pytest.mark.parametrize(
    "second, prog", [([], "korvex-scan"), (["dataset", "--workers", "1"], "korvex-scan dataset")]
)
def test_a_second_run_into_a_folder_being_written_is_refused_in_one_line(
    tmp_path, monkeypatch, capsys, second, prog
):
    # Two runs into one folder at once both went on, their frames interleaved.
    out = tmp_path / "out"
    original = scan_command.scan_frames
    statuses = []

    def frames(*args, **kwargs):
        for frame in original(*args, **kwargs):
            if frame.index == 1 and not statuses:
                statuses.append(None)
                statuses.append(main([*second, *CITY, "--frames", "3", "--out", str(out)]))
            yield frame

    monkeypatch.setattr(scan_command, "scan_frames", frames)
    assert run(out, 2, "--format", "npz,semantic-kitti") == 0
    assert statuses[1] == 1
    assert capsys.readouterr().err == (
        f"{prog}: error: {out}: another run is writing this folder; wait for it to end, or "
        "write to another folder\n"
    )
    # (The dataset job made its own lock file before it found the folder held.)
    assert sorted(p.name for p in out.iterdir() if p.name != ".dataset.lock") == [
        "frame_000000.npz",
        "frame_000001.npz",
        "labels.json",
        "sequences",
    ]
    assert np.loadtxt(out / "sequences" / "00" / "poses.txt").shape == (2, 12)
    # The folder is free again once the run is over.
    assert run(out, 1, "--format", "npz") == 0


def test_the_staging_of_a_killed_run_beside_the_sequence_goes_with_the_next_run(tmp_path):
    # A run killed while it stages its sequence leaves the staging in DIR/sequences.
    (tmp_path / "out" / "sequences").mkdir(parents=True)
    left = killed_writer_part(tmp_path / "out" / "sequences" / "00")
    assert run(tmp_path / "out", 1, "--format", "semantic-kitti") == 0
    assert not left.exists()
    assert os.listdir(tmp_path / "out" / "sequences") == ["00"]
