"""What korvex-scan's files tell whoever reads them: labels.json names every label the point files
hold, and a world-frame .npz carries the pose of the sensor that took it."""

import json
import math

import numpy as np
import pytest
import yaml

from korvex_tools.cli.scan import main
from support.point_files import point_labels, read_points

pytestmark = pytest.mark.quick

# Label 6 has no name; tree (9) and bench (13) are named but nothing in the scans gets them.
RULES = [
    {"label": 6, "Parent": "^Car_"},
    {"id": 9, "label": "tree", "search_name": "Tree"},
    {"id": 13, "label": "bench", "search_name": "Bench"},
]


def sensor_file(tmp_path, **settings):
    path = tmp_path / "sensor.yaml"
    path.write_text(yaml.safe_dump({"preset": "spin-16", **settings}))
    return str(path)


def test_labels_json_names_every_label_of_every_frame_and_no_other(tmp_path, street_glb, capsys):
    rules = tmp_path / "rules.yaml"
    rules.write_text(yaml.safe_dump(RULES))
    out = tmp_path / "out"
    # 12 m of range: from x = -14 the sensor sees the garage's roof, from x = 2 the car.
    argv = [str(street_glb), "--sensor", sensor_file(tmp_path, max_range=12.0)]
    argv += ["--rules", str(rules), "--frames", "2", "--start", "-14", "0", "1", "--speed", "160"]
    assert main([*argv, "--format", "ply,npz", "--out", str(out), "--no-progress"]) == 0
    capsys.readouterr()
    written = [set(point_labels(path).tolist()) for path in sorted(out.glob("frame_*"))]
    # frame_000000.npz, .ply, then frame_000001.npz, .ply
    assert written == [{1, 4}, {1, 4}, {1, 6}, {1, 6}]
    assert json.loads((out / "labels.json").read_text()) == {
        "1": "ground",
        "4": "building",
        "6": "label 6",
    }


@pytest.mark.parametrize("trajectory", [["--heading", "30"], ["--trajectory", "circle"]])
def test_a_world_frame_npz_holds_the_pose_that_takes_its_sensor_frame_points_there(
    tmp_path, street_glb, capsys, trajectory
):
    # The sensor sits 0.4 m ahead of the platform and 1.5 m above it, turned 20 degrees left.
    turn = math.radians(20.0) / 2
    mounted = sensor_file(
        tmp_path,
        pose={
            "position": [0.4, 0.0, 1.5],
            "quaternion": [math.cos(turn), 0.0, 0.0, math.sin(turn)],
        },
    )
    argv = [str(street_glb), "--sensor", mounted, "--frames", "2", "--start", "-5", "-3", "0"]
    argv += [*trajectory, "--radius", "4", "--format", "npz", "--no-progress"]
    assert main([*argv, "--out", str(tmp_path / "world")]) == 0
    assert main([*argv, "--frame", "sensor", "--out", str(tmp_path / "sensor")]) == 0
    capsys.readouterr()
    for k in (0, 1):
        world = read_points(tmp_path / "world" / f"frame_00000{k}.npz")
        local = read_points(tmp_path / "sensor" / f"frame_00000{k}.npz")
        assert "sensor_pose" not in local  # points in the sensor's frame: the pose is the identity
        pose = world["sensor_pose"]
        assert pose.shape == (4, 4) and pose.dtype == np.float64
        np.testing.assert_allclose(pose[:3, :3] @ pose[:3, :3].T, np.eye(3), atol=1e-12)
        np.testing.assert_array_equal(pose[3], [0, 0, 0, 1])
        np.testing.assert_array_equal(world["label"], local["label"])
        moved = local["xyz"].astype(np.float64) @ pose[:3, :3].T + pose[:3, 3]
        # Both files hold float32 coordinates of points within 50 m: a few micrometres apart.
        np.testing.assert_allclose(moved, world["xyz"], atol=2e-5)
