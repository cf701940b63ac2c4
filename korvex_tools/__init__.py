"""Companion tools for the korvex LiDAR simulator: sensors, scenes, the city, writers, pictures, CLI.

The module ``korvex`` holds only the ray-casting class ``Lidar``; everything a
user needs around it lives here. Scan rows are (R, 5) float32
[x, y, z, object_id, label], and a miss is a row of five quiet NaNs.
"""

from importlib import metadata as _metadata

from .city import CITY_CLASS_NAMES, CITY_RULES, generate_city
from .classes import ClassTable
from .errors import ToolsError
from .frames import Pose
from .labels import label_names
from .pictures import bird_eye_view, range_image
from .presets import PRESETS, preset
from .results import MISS_ROW, Points, hit_points
from .rules_io import apply_rules, check_rules, load_rules
from .scanning import ScanFrame, scan, scan_frames
from .scene import Scene
from .scene_io import load_scene
from .sensor_io import load_sensor
from .sensors import GridSensor, Sensor, SpinningSensor
from .stats import summary
from .trajectories import Circle, Static, StraightLine, poses
from .writers import write_las, write_npz, write_pcd, write_ply, write_points

try:
    __version__ = _metadata.version("korvex")
except _metadata.PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "CITY_CLASS_NAMES", "CITY_RULES", "Circle", "ClassTable", "GridSensor", "MISS_ROW", "PRESETS",
    "Points", "Pose", "ScanFrame", "Scene", "Sensor", "SpinningSensor", "Static", "StraightLine",
    "ToolsError", "apply_rules", "bird_eye_view", "check_rules", "generate_city", "hit_points",
    "label_names", "load_rules", "load_scene", "load_sensor", "poses", "preset", "range_image",
    "scan", "scan_frames", "summary", "write_las", "write_npz", "write_pcd", "write_ply",
    "write_points", "__version__",
]
