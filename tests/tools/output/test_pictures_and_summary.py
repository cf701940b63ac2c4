"""Pictures (bird's-eye view, range image), label names for legends, and the statistics summary."""

import numpy as np
import pytest
from PIL import Image

from korvex_tools import GridSensor, Pose, bird_eye_view, label_names, range_image, scan, summary
from korvex_tools.output.summary import add_stats, bin_name
from support.scenes import wall_scene

pytestmark = pytest.mark.quick


@pytest.fixture
def wall_scan():
    """A 20 x 10 grid scan of a wall 10 m ahead: the middle hits, the corners miss."""
    lidar = wall_scene(distance=10.0, half=4.0).make_lidar()
    sensor = GridSensor(columns=20, rows=10, horizontal_fov_deg=90.0, vertical_fov_deg=60.0)
    return lidar, sensor, scan(lidar, sensor, Pose.identity())


def test_bird_eye_view_and_range_image_are_png_files(tmp_path, wall_scan):
    lidar, sensor, rows = wall_scan
    names = label_names(lidar, {3: "fallback name"})
    bird_eye_view(tmp_path / "bev.png", rows, names, sensor_position=(0, 0, 0))
    range_image(tmp_path / "range.png", rows, sensor, names)
    for name in ("bev.png", "range.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        picture = np.asarray(Image.open(tmp_path / name))
        assert picture.ndim == 3 and picture.shape[0] > 100 and picture.shape[1] > 100
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bev.png", "range.png"]


def test_range_image_pixels_follow_the_sensor_grid(wall_scan):
    _, sensor, rows = wall_scan
    hits = ~np.isnan(rows[:, 0])
    image_hits = sensor.to_image(hits)
    assert image_hits.shape == (10, 20)
    # The wall covers the middle of the view, not the corners.
    assert image_hits[5, 10] and not image_hits[0, 0] and not image_hits[-1, -1]


def test_label_names_prefer_the_class_map_and_fall_back_to_a_table():
    lidar = wall_scene(class_id=3, class_name="facade").make_lidar()
    assert label_names(lidar, {3: "wall", 4: "roof"}) == {
        -1: "unclassified",
        3: "facade",
        4: "roof",
    }
    lidar.set_class_rules([{"id": 7, "label": "pole"}])
    assert label_names(lidar, {3: "wall"}) == {-1: "unclassified", 3: "wall", 7: "pole"}
    assert label_names(None, None) == {-1: "unclassified"}


def test_summary_names_each_way_and_each_label_bin():
    stats = {
        "total_hits": 10,
        "face_src": 2,
        "face_via_rule": 0,
        "face_via_map": 1,
        "face_direct": 1,
        "object_src": 3,
        "object_via_rule": 1,
        "object_via_map": 0,
        "object_direct": 2,
        "regex_match": 4,
        "legacy_match": 0,
        "unclassified": 1,
        "default_applied": 2,
        "label_hist": {0: 1, 4: 7, 255: 2},
    }
    text = summary(stats, {0: "unlabelled", -1: "unclassified", 4: "building"}, rays=20, kept=9)
    lines = text.splitlines()
    assert lines[0] == "hits: 10 of 20 rays (50.0%); 9 within range"
    assert lines[2].split() == [
        "triangle",
        "class",
        "2",
        "(rule",
        "0,",
        "map",
        "1,",
        "direct",
        "1)",
    ]
    assert lines[3].split() == ["object", "class", "3", "(rule", "1,", "map", "0,", "direct", "2)"]
    assert lines[4].split() == ["name", "rules", "4"] and lines[6].split() == ["unclassified", "1"]
    assert lines[7] == "  default label applied to 2 hits"
    assert [line.split()[0] for line in lines[9:]] == ["0", "4", "255"]
    assert (
        "unlabelled or unclassified" in lines[9]
        and "building" in lines[10]
        and "255 and above" in lines[11]
    )
    assert lines[10].split()[-2:] == ["7", "70.0%"]


def test_stats_of_several_frames_add_up(wall_scan):
    lidar, sensor, _ = wall_scan
    lidar.get_and_reset_stats()
    total = {}
    for _ in range(2):
        rows = scan(lidar, sensor, Pose.identity())
        add_stats(total, lidar.get_and_reset_stats())
    hits = 2 * int((~np.isnan(rows[:, 0])).sum())
    assert total["total_hits"] == total["object_direct"] == hits
    assert total["label_hist"] == {3: hits}
    assert (
        bin_name(3, {3: "wall"}) == "wall" and bin_name(0, {-1: "unclassified"}) == "unclassified"
    )


def test_a_summary_of_what_was_written_counts_the_hits_beyond_the_range_apart():
    # The histogram counted all 1,080,731 hits though the 4,466 beyond the range were never written.
    stats = {"total_hits": 10, "regex_match": 10, "label_hist": {4: 8, 6: 2}}
    text = summary(stats, {4: "building"}, rays=20, kept_labels={4: 6, 6: 1}, written=True)
    lines = text.splitlines()
    assert (
        lines[0]
        == "hits: 10 of 20 rays (50.0%); 7 within range and written, 3 beyond the range and not "
        "written"
    )
    assert lines[1] == "labels found by (every hit):"
    histogram = text.split("label histogram of the 7 points written:\n")[1].splitlines()
    assert [line.split()[:3] for line in histogram] == [["4", "building", "6"], ["6", "label", "6"]]
