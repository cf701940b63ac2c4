"""Progress of a run: lines in a pipe at most every few seconds with rate and ETA, a bar on a
terminal."""

import io
import itertools
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from korvex_tools.cli.progress import Progress

REPO = Path(__file__).resolve().parents[3]


class Clock:
    def __init__(self, step):
        self.now, self.step = 0.0, step

    def __call__(self):
        self.now += self.step
        return self.now


def test_off_a_terminal_a_line_comes_every_interval_with_rate_and_eta():
    stream = io.StringIO()
    progress = Progress(10, "korvex-scan", stream=stream, interval=5.0, clock=Clock(2.0))
    assert list(progress.wrap(range(10))) == list(range(10))
    lines = stream.getvalue().splitlines()
    # The clock moves 2 s per call: a line once 5 s have passed since the last, then a closing line.
    assert lines == [
        "korvex-scan: 3/10 frames, 2.0 s/frame, ETA 14 s",
        "korvex-scan: 6/10 frames, 2.0 s/frame, ETA 8.0 s",
        "korvex-scan: 9/10 frames, 2.0 s/frame, ETA 2.0 s",
        "korvex-scan: 10/10 frames, 2.2 s/frame, 22 s in all",
    ]


class Times:
    def __init__(self, *times):
        self.times = iter(times)

    def __call__(self):
        return next(self.times)


def test_a_run_timed_from_its_first_frame_leaves_the_start_up_out_of_rate_and_eta():
    # A Ray job's first line said "11.4 s/frame, ETA 37 min": the workers' start-up counted as
    # the first frame's time.
    stream = io.StringIO()
    start_up, frames = [0.0, 30.0], [31.0 + k for k in range(9)]
    progress = Progress(
        10,
        "korvex-scan dataset",
        stream=stream,
        interval=0.0,
        clock=Times(*start_up, *frames, 45.0),
        timed_from_first=True,
    )
    progress.set_workers(4)
    for _ in range(10):
        progress.update()
    progress.close()
    lines = stream.getvalue().splitlines()
    assert lines[:3] == [
        "korvex-scan dataset: 1/10 frames, 4 workers",
        "korvex-scan dataset: 2/10 frames, 1.0 frames/s, ETA 8.0 s, 4 workers",
        "korvex-scan dataset: 3/10 frames, 1.0 frames/s, ETA 7.0 s, 4 workers",
    ]
    # The rate ends at the last frame; the time in all runs to the end.
    assert lines[-1] == "korvex-scan dataset: 10/10 frames, 1.0 frames/s, 45 s in all, 4 workers"


def test_a_terminal_bar_timed_from_its_first_frame_shows_the_workers():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    stream = Terminal()
    progress = Progress(3, "korvex-scan dataset", stream=stream, timed_from_first=True)
    progress.set_workers(2)
    for _ in range(3):
        progress.update()
    progress.close()
    assert "3/3" in stream.getvalue() and "2 workers" in stream.getvalue()


@pytest.mark.parametrize("total, enabled", [(0, True), (5, False)])
def test_no_frames_or_no_progress_writes_nothing(total, enabled):
    stream = io.StringIO()
    progress = Progress(
        total, "korvex-scan", stream=stream, enabled=enabled, interval=0.0, clock=Clock(1.0)
    )
    list(progress.wrap(range(total)))
    assert stream.getvalue() == ""


def test_a_terminal_gets_a_bar():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    stream = Terminal()
    list(Progress(3, "korvex-scan", stream=stream).wrap(range(3)))
    assert "3/3" in stream.getvalue() and "frame" in stream.getvalue() and "|" in stream.getvalue()


def test_korvex_scan_in_a_pipe_prints_its_header_first_and_progress_lines_as_it_goes(tmp_path):
    command = [
        sys.executable,
        "-m",
        "korvex_tools",
        "--city",
        "--triangles",
        "5000",
        "--sensor",
        "spin-16",
        "--frames",
        "3",
        "--format",
        "none",
        "--progress-interval",
        "0",
        "--out",
        str(tmp_path),
    ]
    # Each stream is read to its end through its own file object: communicate() reads the pipes
    # directly and would lose what readline() has already buffered.
    with (
        subprocess.Popen(
            command,
            cwd=REPO,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**os.environ, "PYTHONPATH": str(REPO)},
        ) as process,
        ThreadPoolExecutor(1) as reader,
    ):
        first_out = process.stdout.readline()
        rest_out = reader.submit(process.stdout.read)
        first_err = process.stderr.readline()
        err = first_err + process.stderr.read()
        out = first_out + rest_out.result(timeout=120)
    assert process.wait(timeout=120) == 0, err
    assert first_out.startswith("scene: city (seed 0)")
    assert first_err.startswith("korvex-scan: 1/3 frames, ")
    progress_lines = [line for line in err.splitlines() if line]
    assert [line.split()[1] for line in progress_lines] == ["1/3", "2/3", "3/3"]
    assert "in all" in progress_lines[-1]
    assert "hits: " in out


def test_a_dataset_job_in_a_pipe_prints_a_progress_line_every_interval_it_is_given(tmp_path):
    # The dataset command took --progress-interval and kept to its 5 s default.
    command = [sys.executable, "-m", "korvex_tools", "dataset", "--city", "--triangles", "5000"]
    command += ["--sensor", "spin-16", "--frames", "3", "--workers", "1", "--format", "npz"]
    command += ["--progress-interval", "0", "--out", str(tmp_path / "data")]
    done = subprocess.run(
        command,
        cwd=REPO,
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": str(REPO)},
    )
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stderr.splitlines() if line.startswith("korvex-scan dataset: ")]
    assert [line.split()[2] for line in lines] == ["1/3", "2/3", "3/3"]


def test_scan_frames_has_a_length_and_calls_back_after_each_frame(small_city):
    from korvex_tools import StraightLine, preset, scan_frames

    lidar = small_city.make_lidar()
    calls = []
    frames = scan_frames(
        lidar,
        preset("spin-16"),
        StraightLine(start=(0, 0, 2)),
        3,
        progress=lambda done, total: calls.append((done, total)),
    )
    assert len(frames) == 3
    assert [frame.index for frame in itertools.islice(frames, 3)] == [0, 1, 2]
    assert calls == [(1, 3), (2, 3), (3, 3)]
