"""Writes that fail: every writer raises one OutputError naming the file it was asked for, and
leaves no temporary file; stale temporary files go where the next write lands."""

import os
import subprocess
import time
import uuid

import numpy as np
import pytest

from korvex_tools import OutputError, Pose
from korvex_tools._files import atomic_file
from korvex_tools.cli.scan import main
from korvex_tools.output.rerun_recording import RerunRecording
from korvex_tools.output.rosbag import RosbagWriter
from korvex_tools.output.semantic_kitti import SemanticKittiWriter
from korvex_tools.output.writers import write_points
from korvex_tools.sensing.scanning import ScanFrame
from support.datasets import killed_writer_part, writer_at_work

FULL = "No space left on device"


@pytest.fixture
def full_disk(tmp_path):
    """A folder on a file system of 64 KiB: a frame of 20,000 points does not fit."""
    folder = tmp_path / "full"
    folder.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)], capture_output=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def big_frames(count=3):
    rng = np.random.default_rng(7)
    rows = np.c_[rng.uniform(-50, 50, (20_000, 3)), np.full((20_000, 2), 3.0)].astype(np.float32)
    return [
        ScanFrame(i, 0.1 * i, Pose.from_position_yaw([i, 0, 1.8], 0.0), rows) for i in range(count)
    ]


def left_behind(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.name.endswith(".part"))


RUN_WRITERS = {
    "rosbag": (RosbagWriter, "rosbag2", "rosbag2"),
    "rerun": (RerunRecording, "run.rrd", "run.rrd"),
    "semantic-kitti": (SemanticKittiWriter, "00", "00/velodyne/000000.bin"),
}


def write(fmt, path):
    """Three frames through the writer of a whole run, or one frame's file."""
    if fmt not in RUN_WRITERS:
        write_points(path, big_frames()[0].rows, fmt)
        return
    with RUN_WRITERS[fmt][0](path) as writer:
        for frame in big_frames():
            writer.add(frame)


@pytest.mark.parametrize("fmt", ["ply", "las", "laz", "pcd", "npz", *RUN_WRITERS])
def test_a_full_disk_fails_every_writer_with_one_error_naming_its_file(full_disk, fmt):
    # A bag ended in sqlite3's "database or disk is full" traceback, a recording's flush waited
    # for ever after Rerun's own error lines, LAZ in lazrs's "IoError: Failed to call write",
    # and the other formats raised a bare OSError that named no file.
    _, name, failing = RUN_WRITERS.get(fmt, (None, f"frame.{fmt}", f"frame.{fmt}"))
    with pytest.raises(OutputError) as raised:
        write(fmt, full_disk / name)
    assert str(raised.value) == f"{full_disk / failing}: {FULL}"
    assert left_behind(full_disk) == []


def test_korvex_scan_on_a_full_disk_exits_1_with_one_line_and_drops_its_temporary_files(
    tmp_path, full_disk, capsys
):
    argv = ["--city", "--triangles", "5000", "--frames", "3", "--no-progress"]
    status = main([*argv, "--format", "rosbag", "--out", str(full_disk / "out")])
    assert (status, capsys.readouterr().err) == (
        1,
        f"korvex-scan: error: {full_disk / 'out' / 'rosbag2'}: {FULL}\n",
    )
    recording = full_disk / "run.rrd"
    status = main([*argv, "--format", "none", "--rerun", str(recording), "--out", str(tmp_path)])
    assert (status, capsys.readouterr().err) == (1, f"korvex-scan: error: {recording}: {FULL}\n")
    assert left_behind(full_disk) == []


@pytest.mark.parametrize("fmt", ["ply", "laz", "npz", "rerun"])
def test_a_folder_in_the_way_is_named_as_the_target_not_the_temporary_file(tmp_path, fmt):
    # The rename's IsADirectoryError named the hidden ".frame.ply.XXXX.PID-MACHINE.part" first.
    target = tmp_path / ("run.rrd" if fmt == "rerun" else f"frame.{fmt}")
    target.mkdir()
    (target / "kept").write_text("")
    with pytest.raises(OutputError) as raised:
        write(fmt, target)
    assert str(raised.value) == f"{target}: Is a directory"
    assert sorted(os.listdir(tmp_path)) == [target.name] and os.listdir(target) == ["kept"]


def aged(path, seconds):
    path.touch()
    then = time.time() - seconds
    os.utime(path, (then, then))
    return path


def test_a_write_removes_the_stale_temporary_files_of_its_folder(tmp_path):
    # A killed --rerun run whose recording lay outside --out, or a run of --format none, left
    # its temporary file for ever: only the output folder of a later run was cleaned.
    folder = tmp_path / "recordings"
    folder.mkdir()
    killed = killed_writer_part(folder / "run.rrd")
    # Another machine's, judged by their age.
    old = aged(folder / ".old.rrd.k2j4x9.4711-0badf00d.part", 3600)
    recent = aged(folder / ".new.rrd.k2j4x9.4711-0badf00d.part", 60)
    foreign = aged(folder / ".notes.part", 3600)  # not of this naming: never touched
    with writer_at_work(folder / "frame.ply"):
        (live,) = folder.glob(".frame.ply.*.part")
        aged(live, 3600)
        with atomic_file(folder / f"other-{uuid.uuid4().hex}.bin") as stream:
            stream.write(b"x")
        assert not killed.exists() and not old.exists()
        assert recent.exists() and foreign.exists() and live.exists()
