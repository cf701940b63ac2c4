"""Companion tools for the korvex LiDAR simulator: sensors, scenes, the city, writers, pictures,
CLI.

The module ``korvex`` holds only the ray-casting class ``Lidar``; everything a
user needs around it lives here. Scan rows are (R, 5) float32
[x, y, z, object_id, label], and a miss is a row of five quiet NaNs. An
object's id is its position in the list given to ``Lidar.set_semantics``
(``Scene.semantics``); ids and labels travel as float32 in the rows, so they
are exact up to 2**24 (16 777 216).

The package reads as the pipeline: ``scene`` (what is scanned), ``sensing``
(sensors and scanning), ``geometry`` (poses and trajectories), ``output``
(files, pictures, summaries), ``dataset`` (many frames in parallel) and
``cli`` (the korvex-scan command). Heavy libraries (trimesh, matplotlib,
laspy, Ray, pyarrow) are imported by the functions that use them.
"""

import os as _os
import sys as _sys
from typing import Any as _Any

# The native part (korvex_tools._details) is installed with the package (or built into a build
# folder's korvex_tools/): a source tree on the path ahead of it still finds it there.
__path__ = list(dict.fromkeys(
    [_os.path.abspath(_folder) for _folder in __path__]
    + [
        _folder
        for _folder in (_os.path.abspath(_os.path.join(_e, __name__)) for _e in _sys.path if isinstance(_e, str))
        if _os.path.isdir(_folder)
    ]
))

from ._errors import ToolsError
from .geometry.poses import Pose
from .geometry.trajectories import Circle, Static, StraightLine, poses
from .output.labels import label_names
from .output.pictures import bird_eye_view, range_image
from .output.summary import summary
from .output.writers import write_las, write_npz, write_pcd, write_ply, write_points
from .scene.city import CITY_CLASS_NAMES, CITY_RULES, generate_city
from .scene.classes import ClassTable
from .scene.loading import load_scene
from .scene.rule_files import apply_rules, check_rules, load_rules
from .scene.scene import Scene
from .sensing.intensity import IntensityModel
from .sensing.motion import MotionModel
from .sensing.noise import NoiseModel
from .sensing.presets import PRESETS, preset
from .sensing.realism import Realism
from .sensing.returns import BeamModel
from .sensing.rosette import RosetteSensor
from .sensing.results import MISS_ROW, Points, hit_points
from .sensing.scanning import ScanFrame, scan, scan_context, scan_frame, scan_frames
from .sensing.sensor_files import load_sensor
from .sensing.sensors import GridSensor, Sensor, SpinningSensor

__all__ = [
    "CITY_CLASS_NAMES",
    "CITY_RULES",
    "BeamModel",
    "IntensityModel",
    "MISS_ROW",
    "MotionModel",
    "NoiseModel",
    "PRESETS",
    "Circle",
    "ClassTable",
    "GridSensor",
    "Points",
    "Pose",
    "Realism",
    "RosetteSensor",
    "ScanFrame",
    "Scene",
    "Sensor",
    "SpinningSensor",
    "Static",
    "StraightLine",
    "ToolsError",
    "__version__",
    "apply_rules",
    "bird_eye_view",
    "check_rules",
    "generate_city",
    "hit_points",
    "label_names",
    "load_rules",
    "load_scene",
    "load_sensor",
    "poses",
    "preset",
    "range_image",
    "scan",
    "scan_context",
    "scan_frame",
    "scan_frames",
    "summary",
    "write_las",
    "write_npz",
    "write_pcd",
    "write_ply",
    "write_points",
]


def __getattr__(name: str) -> _Any:
    # importlib.metadata costs more to import than the rest of the package together: the
    # version is read when someone asks for it.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import metadata

    try:
        version = metadata.version("korvex")
    except metadata.PackageNotFoundError:  # a source tree that was never installed
        version = "0+unknown"
    globals()["__version__"] = version
    return version
