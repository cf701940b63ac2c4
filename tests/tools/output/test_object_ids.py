"""Object ids and labels leave the float32 rows through int64: rounded past 2**24, never wrapped."""

import warnings

import numpy as np
import pytest

import korvex
from korvex_tools import Scene, hit_points, write_points
from korvex_tools.output.hits import frame_hits
from support.point_files import read_points

pytestmark = pytest.mark.quick

# float32 holds every whole number up to 2**24; 16,777,217 comes back as 16,777,216 and
# 2,147,483,647 as 2,147,483,648, which int32 turned into -2,147,483,648.
ROWS = np.array([[1, 2, 3, 16_777_217, 2], [4, 5, 6, 2_147_483_647, 3]], np.float32)
READ = [16_777_216, 2_147_483_648]


def test_rows_give_rounded_ids_as_int64_that_never_wrap():
    for points in (hit_points(ROWS), frame_hits(ROWS)):
        assert points.object.dtype == points.label.dtype == np.int64
        assert points.object.tolist() == READ


@pytest.mark.parametrize("fmt", ["ply", "las", "laz", "pcd", "npz"])
def test_every_file_holds_the_ids_the_rows_hold(tmp_path, fmt):
    path = tmp_path / f"scan.{fmt}"
    write_points(path, ROWS)
    assert read_points(path)["object"].tolist() == READ


class _RecordingLidar:
    """Stands in for korvex.Lidar where only what a scene hands it matters."""

    def __init__(self, *mesh):
        self.semantics = None

    def set_semantics(self, semantics):
        self.semantics = semantics


@pytest.mark.parametrize("objects, warns", [(2**24, False), (2**24 + 1, True)])
def test_a_scene_with_more_objects_than_rows_hold_exactly_warns(monkeypatch, objects, warns):
    monkeypatch.setattr(korvex, "Lidar", _RecordingLidar)
    node = {"id": 0, "name": "n", "parent": -1, "class": "", "class_id": 0}
    scene = Scene(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0), [node] * objects)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene.make_lidar()
    messages = [str(w.message) for w in caught]
    expected = (
        f"the scene has {objects:,} objects; scan rows hold object ids exactly only up to "
        "16,777,216 (2**24), "
        "so larger ids come back rounded"
    )
    assert messages == ([expected] if warns else [])
