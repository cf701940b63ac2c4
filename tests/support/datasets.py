"""Checks of dataset jobs' output: the city they scan, the points of a frame file, and frames
compared with a reference scan."""

import contextlib
import subprocess
import sys
from pathlib import Path

import numpy as np

from korvex_tools.dataset import read_manifest
from support.point_files import point_labels, read_points

CITY_TRIANGLES, CITY_SEED = 10_000, 5


def npz_points(path):
    with np.load(path) as data:
        return data["xyz"], data["object"], data["label"]


def frame_points(path):
    """The xyz and labels of a frame file, read by a reader of its format that is not ours."""
    points = read_points(path)
    return np.asarray(points["xyz"], np.float64), point_labels(path)


def assert_frames_equal(out, reference, indices):
    """Every listed frame's file holds exactly the reference points, and its row counts them."""
    rows = {row["frame"]: row for row in read_manifest(out)}
    assert sorted(rows) == sorted(indices)
    for index in indices:
        xyz, objects, labels = npz_points(out / rows[index]["file"])
        expected = reference[index]
        np.testing.assert_array_equal(xyz, expected.xyz)
        np.testing.assert_array_equal(objects, expected.object)
        np.testing.assert_array_equal(labels, expected.label)
        values, counts = np.unique(labels, return_counts=True)
        assert rows[index]["hits"] == len(labels) > 0
        assert rows[index]["label_counts"] == dict(zip(values.tolist(), counts.tolist()))


def partial_files(out):
    return sorted(p.name for p in out.glob(".*.part"))


_WRITER = """
import sys
from korvex_tools._files import atomic_file
with atomic_file(sys.argv[1]) as stream:
    stream.write(b"half a frame")
    stream.flush()
    print("writing", flush=True)
    sys.stdin.read()
"""


@contextlib.contextmanager
def writer_at_work(path):
    """A process in the middle of an atomic write of ``path``; yields it (killing it ends the
    write)."""
    with subprocess.Popen(
        [sys.executable, "-c", _WRITER, str(path)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        cwd=Path(__file__).resolve().parents[2],
    ) as process:
        try:
            assert process.stdout.readline() == b"writing\n"
            yield process
        finally:
            process.kill()


def killed_writer_part(path):
    """The temporary file left by a writer of ``path`` killed (SIGKILL) half-way through."""
    with writer_at_work(path) as writer:
        (left,) = Path(path).parent.glob(f".{Path(path).name}.*.{writer.pid}-*.part")
    return left
