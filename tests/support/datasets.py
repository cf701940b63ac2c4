"""Checks of dataset jobs' output: the city they scan, the points of a frame file, and frames
compared with a reference scan."""

import numpy as np

from korvex_tools.dataset import read_manifest

CITY_TRIANGLES, CITY_SEED = 10_000, 5


def npz_points(path):
    with np.load(path) as data:
        return data["xyz"], data["object"], data["label"]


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
