"""A PLY point cloud read whole by Open3D's reader and by plyfile: every property, every value."""

import numpy as np
import plyfile

from korvex_tools.output.ply import write_ply
from korvex_tools.sensing.results import MISS_ROW

# Object ids up to the largest a row holds: 2**31 - 1 from the Lidar comes through float32 as 2**31.
HITS = np.array(
    [[1.25, -2.5, 0.125, 0, 2], [10.5, 20.25, 3.0, 16_777_216, -1], [-5.5, 6.75, -0.5, 2**31, 11]],
    np.float32,
)
ROWS = np.concatenate([HITS[:1], MISS_ROW[None], HITS[1:]])
FIELDS = {
    "intensity": np.array([0.0, 9.0, 0.5, 1.0], np.float32),
    "ring": np.array([0, 99, 5, 65535], np.uint16),
    "time": np.array([0.001, 9.0, 0.002, 0.05], np.float64),
    "azimuth": np.array([90.0, 9.0, -45.0, 270.0], np.float32),
    "range": np.array([2.8, 9.0, 23.0, 8.7], np.float32),
    "return_number": np.array([1, 9, 2, 1], np.uint8),
    "num_returns": np.array([2, 9, 2, 1], np.uint8),
    "instance": np.array([-1, 9, 7, 40], np.int64),
}
EXPECTED = {
    **{name: np.delete(values, 1) for name, values in FIELDS.items()},
    "object": [0, 16_777_216, 2**31],
    "label": [2, -1, 11],
}


def test_open3d_reads_every_property_of_a_ply_file(tmp_path):
    # Open3D's reader skipped `ring` (ushort) and `object` (uint) with a warning of its own.
    import open3d as o3d

    path = tmp_path / "scan.ply"
    assert write_ply(path, ROWS, FIELDS) == 3
    cloud = o3d.t.io.read_point_cloud(str(path))
    attributes = {name: cloud.point[name].numpy() for name in cloud.point}
    assert set(attributes) == {"positions", *EXPECTED}
    np.testing.assert_array_equal(attributes["positions"], HITS[:, :3])
    for name, values in EXPECTED.items():
        np.testing.assert_array_equal(attributes[name].ravel(), values, err_msg=name)


def test_plyfile_reads_ring_as_int_and_object_as_a_whole_double(tmp_path):
    path = tmp_path / "scan.ply"
    write_ply(path, ROWS, FIELDS)
    vertex = plyfile.PlyData.read(str(path))["vertex"]
    types = {p.name: p.val_dtype for p in vertex.properties}
    assert (types["ring"], types["object"], types["label"]) == ("i4", "f8", "i4")
    assert vertex["object"].astype(np.int64).tolist() == EXPECTED["object"]
    assert vertex["ring"].tolist() == EXPECTED["ring"].tolist()
