"""Dataset jobs write the per-frame formats of korvex-scan: LAZ and PCD with the pose and time."""

import laspy
import numpy as np
import pytest
import yaml

from korvex_tools.cli.scan import main
from korvex_tools.dataset import read_manifest
from support.datasets import CITY_SEED, CITY_TRIANGLES


@pytest.fixture
def job_arguments(tmp_path):
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(yaml.safe_dump({"preset": "spin-16", "azimuth_resolution": 3.0}))
    city = ["--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)]
    return [
        "dataset",
        *city,
        "--sensor",
        str(sensor),
        "--frames",
        "2",
        "--workers",
        "1",
        "--no-progress",
    ]


def test_laz_frames_are_compressed_with_gps_times_of_their_frame(tmp_path, job_arguments):
    out = tmp_path / "data"
    assert main([*job_arguments, "--format", "laz", "--out", str(out)]) == 0
    rows = read_manifest(out)
    assert [row["file"] for row in rows] == ["frame_000000.laz", "frame_000001.laz"]
    for row in rows:
        las = laspy.read(out / row["file"])
        assert las.header.are_points_compressed and las.header.point_count == row["hits"] > 0
        assert set(np.asarray(las.gps_time).tolist()) == {row["time"]}


def test_pcd_frames_carry_the_sensor_pose_as_viewpoint(tmp_path, job_arguments):
    out = tmp_path / "data"
    assert main([*job_arguments, "--format", "pcd", "--out", str(out)]) == 0
    row = read_manifest(out)[1]
    header = (out / row["file"]).read_bytes().split(b"\nDATA ")[0].decode("ascii")
    (viewpoint,) = [
        line.split()[1:] for line in header.splitlines() if line.startswith("VIEWPOINT")
    ]
    pose = np.array(row["pose"]).reshape(4, 4)
    np.testing.assert_allclose([float(v) for v in viewpoint[:3]], pose[:3, 3])
