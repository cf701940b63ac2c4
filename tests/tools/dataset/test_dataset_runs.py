"""Dataset jobs, local and on Ray: the points of one process, killed workers, resuming."""

import concurrent.futures as futures
import os
import signal
import time
from pathlib import Path

import numpy as np
import pytest

from korvex_tools import ToolsError
from korvex_tools._files import remove_stale_parts
from korvex_tools.dataset import FrameTask, run_dataset
from korvex_tools.dataset.manifest import JOURNAL, PARQUET, read_manifest
from support.datasets import assert_frames_equal, killed_writer_part, partial_files, writer_at_work
from support.point_files import point_labels

ALL = range(8)


@pytest.mark.parametrize("workers, cpus", [(2, 1), (1, 2)])
def test_every_frame_holds_the_points_of_a_single_process_scan(
    backend, workers, cpus, make_job, reference, sensor, frames
):
    job = make_job()
    calls = []
    report = run_dataset(job, backend, workers, cpus, on_progress=lambda *call: calls.append(call))
    assert (report.total, report.skipped, report.scanned, report.failed) == (8, 0, 8, {})
    assert_frames_equal(job.out, reference, ALL)
    for row, task in zip(read_manifest(job.out), frames):
        assert (row["sequence"], row["time"]) == (task.sequence, pytest.approx(task.time))
        assert np.array_equal(
            np.reshape(row["pose"], (4, 4)), sensor.world_pose(task.platform).matrix
        )
    assert calls[0] == (0, 8, None)
    assert [done for done, _, _ in calls[1:]] == list(range(1, 9))
    results = [result for _, _, result in calls[1:]]
    assert sorted(result.row["frame"] for result in results) == list(ALL)
    # Each worker is pinned to as many CPUs as it was given, which sizes its Lidar's pool.
    assert all(len(result.cpus) == cpus for result in results)
    assert 1 <= len({result.pid for result in results}) <= workers
    assert partial_files(job.out) == []
    assert report.manifest.name in (PARQUET, JOURNAL) and report.manifest.exists()


def test_a_worker_killed_mid_job_is_survived_with_nothing_lost_or_repeated(
    backend, make_job, reference
):
    job = make_job()
    killed, later = [], []

    def kill_the_first_worker(done, total, result):
        if result is None:
            return
        if not killed:
            killed.append(result.pid)
            os.kill(result.pid, signal.SIGKILL)
        else:
            later.append(result.pid)

    report = run_dataset(job, backend, workers=2, on_progress=kill_the_first_worker)
    assert (report.scanned, report.failed) == (8, {})
    assert_frames_equal(job.out, reference, ALL)
    assert len(later) == 7 and set(later) - set(killed)
    assert partial_files(job.out) == []


def test_an_interrupted_job_resumes_and_skips_what_is_complete(
    backend, manifest_kind, make_job, reference
):
    job = make_job()

    def interrupt_after_three(done, total, result):
        if done == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run_dataset(job, backend, workers=2, on_progress=interrupt_after_three)
    listed = read_manifest(job.out)
    assert len(listed) == 3
    finished = job.out / (PARQUET if manifest_kind == "parquet" else JOURNAL)
    assert sorted(p.name for p in job.out.glob("manifest.*")) == [finished.name]

    # What a crash can leave besides: a listed frame whose file is gone, a write cut
    # short, a row cut short, and a complete file that never got its row.
    (job.out / listed[0]["file"]).unlink()
    killed_writer_part(job.out / "frame_000007.npz")
    with open(job.out / JOURNAL, "a") as stream:
        stream.write('{"frame": 6, "sequence": 0, "ti')
    unlisted = next(i for i in ALL if i not in {row["frame"] for row in listed})
    (job.out / f"frame_{unlisted:06d}.npz").write_bytes(b"no row for this one")
    untouched = {row["frame"]: (job.out / row["file"]).stat().st_mtime_ns for row in listed[1:]}

    scanned = []
    report = run_dataset(
        job, backend, workers=2, on_progress=lambda d, t, r: r and scanned.append(r.row["frame"])
    )
    assert (report.total, report.skipped, report.scanned, report.failed) == (8, 2, 6, {})
    assert sorted(scanned) == sorted(set(ALL) - set(untouched))
    assert {i: (job.out / f"frame_{i:06d}.npz").stat().st_mtime_ns for i in untouched} == untouched
    assert_frames_equal(job.out, reference, ALL)
    assert partial_files(job.out) == []
    assert sorted(p.name for p in job.out.glob("manifest.*")) == [finished.name]

    again = run_dataset(job, backend, workers=2)
    assert (again.skipped, again.scanned) == (8, 0)
    assert [row["frame"] for row in read_manifest(job.out)] == list(ALL)


def test_ctrl_c_inside_the_pools_own_locking_stops_the_run_at_its_next_poll(
    make_job, reference, monkeypatch
):
    # concurrent.futures.wait takes its futures' conditions one by one before its `try`: a
    # KeyboardInterrupt raised between two of them left one held, and the run's end then waited
    # for ever on the pool's manager thread, which needs it.
    job = make_job()
    real_wait = futures.wait
    calls = []

    def wait_with_ctrl_c_inside(fs, *args, **kwargs):
        calls.append(len(fs))
        if len(calls) == 3:
            condition = next(iter(fs))._condition
            condition.acquire()
            signal.raise_signal(signal.SIGINT)
            condition.release()
        return real_wait(fs, *args, **kwargs)

    monkeypatch.setattr(futures, "wait", wait_with_ctrl_c_inside)
    with pytest.raises(KeyboardInterrupt):
        run_dataset(job, "local", workers=2)
    monkeypatch.undo()
    assert len(read_manifest(job.out)) < len(ALL)
    assert partial_files(job.out) == []

    report = run_dataset(job, "local", workers=2)
    assert (report.skipped + report.scanned, report.failed) == (len(ALL), {})
    assert_frames_equal(job.out, reference, ALL)


def test_a_rerun_with_fewer_or_other_frames_keeps_every_complete_frame_listed(
    manifest_kind, make_job, frames, reference
):
    # A rerun with --frames 3 after --frames 6 cut the manifest to 3 rows; 3 files stayed unlisted.
    run_dataset(make_job(frames=frames[:6]), "local", workers=2)
    job = make_job(frames=frames[:3])
    report = run_dataset(job, "local", workers=2)
    assert (report.total, report.skipped, report.scanned, report.others) == (3, 3, 0, 3)
    assert_frames_equal(job.out, reference, range(6))

    # Frame 0 of this job is elsewhere: it is scanned there and replaces the old frame 0.
    moved = FrameTask(0, 0, 0.0, frames[7].platform)
    report = run_dataset(make_job(frames=[moved]), "local", workers=1)
    assert (report.total, report.skipped, report.scanned, report.others) == (1, 0, 1, 5)
    assert_frames_equal(job.out, {**reference, 0: reference[7]}, range(6))
    assert sorted(p.name for p in job.out.glob("frame_*")) == [
        f"frame_{i:06d}.npz" for i in range(6)
    ]


def test_a_run_removes_the_temporary_files_of_ended_writers_and_keeps_a_live_one(make_job, frames):
    job = make_job(frames=frames[:2])
    job.out.mkdir()
    stale = killed_writer_part(job.out / "frame_000001.npz")
    with writer_at_work(job.out / "notes.txt"):  # another program still writing into the folder
        (live,) = set(partial_files(job.out)) - {stale.name}
        run_dataset(job, "local", workers=1)
        assert partial_files(job.out) == [live]
    run_dataset(job, "local", workers=1)
    assert partial_files(job.out) == []


def test_a_run_ends_without_the_temporary_file_of_a_lost_worker_still_writing_a_frame(
    make_job, frames, monkeypatch
):
    # A worker lost with its node goes on writing a frame that the run scans again elsewhere.
    monkeypatch.setattr("korvex_tools.dataset.job.LOST_WRITE_WAIT", 0.2)
    job = make_job(frames=frames[:2])
    job.out.mkdir()
    with writer_at_work(job.out / "frame_000001.npz") as lost:
        report = run_dataset(job, "local", workers=1)
        assert (report.scanned, report.failed) == (2, {})
        assert partial_files(job.out) == []
        lost.stdin.close()  # its rename now fails: the listed frame stays the run's own
        assert lost.wait(timeout=30) != 0
    assert sorted(p.name for p in job.out.glob("frame_*")) == [
        "frame_000000.npz",
        "frame_000001.npz",
    ]
    assert (job.out / "frame_000001.npz").read_bytes() != b"half a frame"


def test_an_ended_writer_not_yet_reaped_leaves_a_stale_file(tmp_path):
    # A writer whose parent was killed can stay a zombie: signals reach its pid, it writes nothing.
    with writer_at_work(tmp_path / "frame_000000.npz") as writer:
        (part,) = partial_files(tmp_path)
        writer.kill()
        while not Path(f"/proc/{writer.pid}/stat").read_text().rsplit(")", 1)[1].startswith(" Z"):
            time.sleep(0.01)
        assert remove_stale_parts(tmp_path) == [tmp_path / part]


def test_a_frame_that_cannot_be_written_fails_alone_and_the_next_run_completes_it(
    backend, make_job, reference
):
    job = make_job()
    job.out.mkdir()
    (job.out / "frame_000003.npz").mkdir()  # the rename onto this name fails every time
    report = run_dataset(job, backend, workers=2, retries=1)
    assert report.failed == {3: f"OutputError: {job.out / 'frame_000003.npz'}: Is a directory"}
    assert report.scanned == 7
    assert [row["frame"] for row in read_manifest(job.out)] == [0, 1, 2, 4, 5, 6, 7]
    assert partial_files(job.out) == []

    (job.out / "frame_000003.npz").rmdir()
    report = run_dataset(job, backend, workers=2)
    assert (report.skipped, report.scanned, report.failed) == (7, 1, {})
    assert_frames_equal(job.out, reference, ALL)


@pytest.mark.parametrize("fmt", ["ply", "las", "pcd"])
def test_each_format_holds_the_points_its_row_counts(fmt, make_job, frames):
    job = make_job(fmt=fmt, frames=frames[:2])
    run_dataset(job, "local", workers=1)
    for row in read_manifest(job.out):
        path = job.out / row["file"]
        assert path.suffix == f".{fmt}"
        labels = point_labels(path)
        values, counts = np.unique(labels, return_counts=True)
        assert row["hits"] == len(labels) and row["label_counts"] == dict(
            zip(values.tolist(), counts.tolist())
        )


def test_a_job_without_frames_writes_an_empty_manifest(make_job):
    job = make_job(frames=[])
    report = run_dataset(job, "local")
    assert (report.total, report.scanned) == (0, 0) and read_manifest(job.out) == []
    assert report.manifest.exists() and (job.out / "dataset.json").exists()


def test_a_worker_larger_than_every_ray_node_is_refused(ray_cluster, make_job, frames):
    with pytest.raises(ToolsError, match="no node of the Ray cluster has 3 CPUs for a worker"):
        run_dataset(make_job(frames=frames[:1]), "ray", cpus_per_worker=3)
    assert ray_cluster.is_initialized()  # the test's own instance stays up
