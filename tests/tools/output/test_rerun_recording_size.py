"""Rerun recordings users keep: the file's mode, its name, and a part of the run when asked
(every N-th frame, at most N points a frame), read back with Rerun's SDK."""

import os
import stat

import numpy as np
import pytest

from korvex_tools import Pose, ToolsError, write_ply
from korvex_tools.output.frame_output import FrameOutput, OutputSettings
from korvex_tools.output.rerun_recording import RerunRecording
from korvex_tools.sensing.results import MISS_ROW
from korvex_tools.sensing.scanning import ScanFrame
from support.recordings import column, read_recording

pytest.importorskip("rerun")

# Ten hits on a line, x = 0..9, with a miss between the third and the fourth.
HITS = np.c_[np.arange(10), np.zeros(10), np.ones(10), np.arange(10), np.full(10, 2)].astype(
    np.float32
)
ROWS = np.concatenate([HITS[:3], MISS_ROW[None], HITS[3:]])


def frames(count):
    return [
        ScanFrame(i, 0.1 * i, Pose.from_position_yaw([i, 0.0, 1.8], 0.0), ROWS)
        for i in range(count)
    ]


@pytest.fixture
def umask(request):
    earlier = os.umask(request.param)
    yield request.param
    os.umask(earlier)


@pytest.mark.parametrize("umask", [0o022, 0o027], indirect=True, ids=["022", "027"])
def test_a_recording_gets_the_mode_every_other_file_gets(tmp_path, umask):
    # The recording came out 0600 from its private temporary file, every other file 0644.
    with RerunRecording(tmp_path / "run.rrd") as recording:
        recording.add(frames(1)[0])
    write_ply(tmp_path / "frame.ply", ROWS)
    (tmp_path / "plain.txt").write_text("")
    modes = {path.name: stat.S_IMODE(path.stat().st_mode) for path in tmp_path.iterdir()}
    assert modes == dict.fromkeys(["run.rrd", "frame.ply", "plain.txt"], 0o666 & ~umask)


@pytest.mark.parametrize(
    "every, points, recorded, kept",
    [
        (1, None, [0, 1, 2, 3, 4], list(range(10))),
        (2, None, [0, 2, 4], list(range(10))),
        (3, 4, [0, 3], [0, 2, 5, 7]),
        (1, 10, [0, 1, 2, 3, 4], list(range(10))),
        (1, 1, [0, 1, 2, 3, 4], [0]),
        (9, 50, [0], list(range(10))),
    ],
)
def test_a_recording_holds_every_nth_frame_with_at_most_n_points_at_even_steps(
    tmp_path, every, points, recorded, kept
):
    run = frames(5)
    with RerunRecording(tmp_path / "run.rrd", every=every, points=points) as recording:
        logged = [recording.add(frame) for frame in run]
    assert logged == [len(kept) if i in recorded else 0 for i in range(5)]
    entities = read_recording(tmp_path / "run.rrd")
    assert column(entities["/world/points"], "frame") == recorded
    for positions in column(entities["/world/points"], "Points3D:positions"):
        np.testing.assert_array_equal(np.array(positions), HITS[kept, :3])
    assert column(entities["/world/sensor"], "frame") == recorded
    # The trajectory is the whole run's, recorded frames or not.
    (strip,) = column(entities["/world/trajectory"], "LineStrips3D:strips")[0]
    np.testing.assert_allclose(np.array(strip), [f.sensor_pose.position for f in run])


@pytest.mark.parametrize(
    "name, options, message",
    [
        ("run.xyz", {}, "a Rerun recording is a .rrd file; give a name ending in .rrd"),
        ("run", {}, "a Rerun recording is a .rrd file; give a name ending in .rrd"),
        ("run.rrd.bak", {}, "a Rerun recording is a .rrd file; give a name ending in .rrd"),
        ("run.rrd", {"every": 0}, "every must be a whole number of 1 or more, not 0"),
        ("run.rrd", {"points": 0}, "points must be a whole number of 1 or more, not 0"),
        ("run.rrd", {"points": 2.5}, "points must be a whole number of 1 or more, not 2.5"),
    ],
)
def test_a_recording_that_is_no_rrd_file_or_of_no_frames_is_refused_making_nothing(
    tmp_path, name, options, message
):
    with pytest.raises(ToolsError) as refused:
        RerunRecording(tmp_path / name, **options)
    assert str(refused.value) == f"{tmp_path / name}: {message}"
    assert os.listdir(tmp_path) == []


def test_a_frame_output_whose_recording_would_be_refused_makes_no_folder(tmp_path):
    out = tmp_path / "out"
    settings = OutputSettings(str(out), ("ply",), rerun=str(tmp_path / "rec" / "run.txt"))
    with pytest.raises(ToolsError) as refused:
        FrameOutput(settings).begin()
    assert str(refused.value) == (
        f"{tmp_path / 'rec' / 'run.txt'}: a Rerun recording is a .rrd file; "
        "give a name ending in .rrd"
    )
    assert os.listdir(tmp_path) == []
