"""A job's progress callback that fails: its error ends the run as it was raised, the workers end
with it, and what the run completed stays done for the next run."""

import time

import pytest

from korvex_tools.dataset import read_manifest, run_dataset
from support.datasets import assert_frames_equal, partial_files


def ended(pid):
    """Whether process ``pid`` has ended (reaped, or a zombie its parent has yet to reap)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def test_an_error_raised_by_the_progress_callback_ends_the_run_with_that_error(make_job, reference):
    job = make_job()
    workers = set()

    def fail_at_the_third_frame(done, total, result):
        if result is not None:
            workers.add(result.pid)
        if done == 3:
            raise ValueError("the progress display is gone")

    with pytest.raises(ValueError, match=r"^the progress display is gone$") as raised:
        run_dataset(job, "local", workers=2, on_progress=fail_at_the_third_frame)
    assert type(raised.value) is ValueError
    assert len(read_manifest(job.out)) == 3
    assert partial_files(job.out) == []
    deadline = time.monotonic() + 30
    while not all(ended(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert workers and all(ended(pid) for pid in workers)

    report = run_dataset(job, "local", workers=2)
    assert (report.skipped, report.scanned, report.failed) == (3, 5, {})
    assert_frames_equal(job.out, reference, range(8))
