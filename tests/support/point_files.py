"""Point cloud files read back by their formats' own readers, never by korvex_tools: plyfile for
PLY, laspy (with lazrs) for LAS and LAZ, pypcd4 for PCD, NumPy for .npz."""

from pathlib import Path

import numpy as np


def read_points(path):
    """{name: (N,) array} of every value per point that a PLY, LAS, LAZ, PCD or .npz file holds,
    as the file holds it, with "xyz" the (N, 3) coordinates (LAS's scaled). A .laz file must hold
    compressed points and a .las file plain ones."""
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix == ".npz":
        with np.load(path) as data:
            return {name: data[name] for name in data.files}
    if suffix == ".ply":
        import plyfile

        vertex = plyfile.PlyData.read(str(path))["vertex"]
        points = {name: np.asarray(vertex[name]) for name in vertex.data.dtype.names}
    elif suffix in (".las", ".laz"):
        import laspy

        las = laspy.read(path)
        assert las.header.are_points_compressed == (suffix == ".laz"), path
        points = {name: np.asarray(las[name]) for name in las.point_format.dimension_names}
        points.update(x=np.asarray(las.x), y=np.asarray(las.y), z=np.asarray(las.z))
    elif suffix == ".pcd":
        _, records = read_pcd(path)
        points = {name: records[name] for name in records.dtype.names}
    else:
        raise ValueError(f"no reader for {path}")
    points["xyz"] = np.column_stack([points["x"], points["y"], points["z"]])
    return points


def read_pcd(path):
    """A PCD file's header (pypcd4's metadata: fields, type, size, count, width, height,
    viewpoint, points, data) and its (N,) structured array of points."""
    from pypcd4 import PointCloud

    cloud = PointCloud.from_path(path)
    return cloud.metadata, cloud.pc_data


def point_labels(path):
    """The labels of a point cloud file as int64, unclassified -1: PCD holds them as uint32, -1
    as 4294967295."""
    labels = read_points(path)["label"]
    if labels.dtype == np.uint32:
        labels = labels.view(np.int32)
    return labels.astype(np.int64)
