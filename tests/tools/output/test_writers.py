"""Point cloud writers, each read back by another reader; misses dropped; no partial files."""

import os
import re

import laspy
import numpy as np
import plyfile
import pytest

from korvex_tools import (
    OutputError,
    ToolsError,
    write_las,
    write_npz,
    write_pcd,
    write_ply,
    write_points,
)
from korvex_tools._files import atomic_file
from korvex_tools.sensing.results import MISS_ROW
from support.point_files import read_pcd, read_points

pytestmark = pytest.mark.quick


def sample_rows():
    """Four hits and two misses; labels cover unclassified, LAS's 0..255 range and beyond."""
    hits = np.array(
        [
            [1.25, -2.5, 0.125, 0, 2],
            [100.001, 200.002, 3.003, 7, -1],
            [-5.5, 6.75, -0.5, 70000, 300],
            [0.1, 0.2, 0.3, 12, 255],
        ],
        dtype=np.float32,
    )
    return np.concatenate([hits[:2], MISS_ROW[None], hits[2:], MISS_ROW[None]])


HITS = sample_rows()[~np.isnan(sample_rows()[:, 0])]


def test_ply_is_binary_little_endian_with_object_and_label(tmp_path):
    path = tmp_path / "scan.ply"
    assert write_ply(path, sample_rows()) == 4
    ply = plyfile.PlyData.read(str(path))
    assert ply.text is False and ply.byte_order == "<"
    vertex = ply["vertex"]
    assert [p.name for p in vertex.properties] == ["x", "y", "z", "object", "label"]
    assert [p.val_dtype for p in vertex.properties] == ["f4", "f4", "f4", "f8", "i4"]
    np.testing.assert_array_equal(np.c_[vertex["x"], vertex["y"], vertex["z"]], HITS[:, :3])
    assert vertex["object"].tolist() == [0, 7, 70000, 12] and vertex["label"].tolist() == [
        2,
        -1,
        300,
        255,
    ]


def test_las_keeps_classification_source_id_and_exact_extra_dimensions(tmp_path):
    path = tmp_path / "scan.las"
    assert write_las(path, sample_rows()) == 4
    las = laspy.read(path)
    assert str(las.header.version) == "1.4" and las.header.point_format.id == 6
    np.testing.assert_allclose(np.c_[las.x, las.y, las.z], HITS[:, :3], atol=0.0006)
    assert las.classification.tolist() == [2, 0, 0, 255]
    assert las.point_source_id.tolist() == [0, 7, 0, 12]
    assert las.object.tolist() == [0, 7, 70000, 12] and las.label.tolist() == [2, -1, 300, 255]


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_las_refuses_points_spread_wider_than_its_integer_coordinates(tmp_path, axis):
    # Beyond 2,147 km from the lowest point, laspy raised a bare OverflowError.
    rows = np.zeros((2, 5), np.float32)
    rows[1, axis] = 2_200_000.0
    with pytest.raises(ToolsError) as raised:
        write_las(tmp_path / "wide.las", rows)
    assert str(raised.value) == (
        f"{tmp_path / 'wide.las'}: the points span 2,200.0 km, more than the 2,147.484 km that "
        "LAS coordinates in millimetres can hold; write another point cloud format"
    )
    assert list(tmp_path.iterdir()) == []
    rows[1, axis] = 2_000_000.0
    assert write_las(tmp_path / "wide.las", rows) == 2


@pytest.mark.parametrize("binary", [True, False])
def test_pcd_binary_and_ascii(tmp_path, binary):
    path = tmp_path / "scan.pcd"
    assert write_pcd(path, sample_rows(), binary=binary) == 4
    header, data = read_pcd(path)
    assert header.fields == ("x", "y", "z", "object", "label") and header.data.value == (
        "binary" if binary else "ascii"
    )
    assert header.width == header.points == 4 and header.height == 1
    np.testing.assert_array_equal(
        np.c_[data["x"], data["y"], data["z"]].astype(np.float32), HITS[:, :3]
    )
    assert data["object"].tolist() == [0, 7, 70000, 12] and data["label"].tolist() == [
        2,
        2**32 - 1,
        300,
        255,
    ]


def test_npz_holds_points_objects_and_labels(tmp_path):
    path = tmp_path / "scan.npz"
    assert write_npz(path, sample_rows()) == 4
    with np.load(path) as data:
        assert sorted(data.files) == ["label", "object", "xyz"]
        np.testing.assert_array_equal(data["xyz"], HITS[:, :3])
        assert (
            data["xyz"].dtype == np.float32
            and data["label"].dtype == data["object"].dtype == np.int64
        )
        assert data["object"].tolist() == [0, 7, 70000, 12] and data["label"].tolist() == [
            2,
            -1,
            300,
            255,
        ]


@pytest.mark.parametrize("fmt", ["ply", "las", "laz", "pcd", "npz"])
def test_a_scan_of_only_misses_writes_an_empty_readable_file(tmp_path, fmt):
    path = tmp_path / f"empty.{fmt}"
    assert write_points(path, np.tile(MISS_ROW, (3, 1))) == 0
    points = read_points(path)
    assert points["xyz"].shape == (0, 3) and points["label"].shape == (0,)


def test_write_points_picks_the_writer_by_suffix_and_refuses_unknown_formats(tmp_path):
    write_points(tmp_path / "a.PLY", sample_rows())
    assert plyfile.PlyData.read(str(tmp_path / "a.PLY"))["vertex"].count == 4
    with pytest.raises(ToolsError, match="unknown point cloud format 'xyz'"):
        write_points(tmp_path / "a.xyz", sample_rows())
    with pytest.raises(ToolsError, match=r"scan rows must have shape \(R, 5\), not \(2, 4\)"):
        write_ply(tmp_path / "b.ply", np.zeros((2, 4), np.float32))
    assert sorted(os.listdir(tmp_path)) == ["a.PLY"]


def test_a_failed_write_leaves_neither_the_file_nor_a_temporary(tmp_path, monkeypatch):
    old = tmp_path / "scan.npz"
    old.write_bytes(b"earlier run")

    def disk_full(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "savez_compressed", disk_full)
    with pytest.raises(OutputError, match=f"^{re.escape(str(old))}: No space left on device$"):
        write_npz(old, sample_rows())
    with pytest.raises(OutputError, match=r"/new\.npz: No space left on device$"):
        write_npz(tmp_path / "new.npz", sample_rows())
    assert sorted(os.listdir(tmp_path)) == ["scan.npz"] and old.read_bytes() == b"earlier run"


def test_an_atomic_file_appears_only_when_complete_with_the_usual_mode(tmp_path):
    target = tmp_path / "out.bin"
    with atomic_file(target) as stream:
        stream.write(b"abc")
        assert not target.exists()
        assert next(p.name for p in tmp_path.iterdir()).startswith(".out.bin.")
    assert target.read_bytes() == b"abc"
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask


def test_a_write_into_a_missing_folder_names_the_file_asked_for(tmp_path):
    # The error named the hidden temporary file (".out.ply.k2j4x9.4711-3fa2c19e.part").
    target = tmp_path / "absent" / "out.ply"
    with pytest.raises(OutputError) as raised:
        write_points(target, sample_rows(), "ply")
    assert str(raised.value) == f"{target}: No such file or directory"
