"""Companion tools for the korvex LiDAR simulator: sensors, scenes, city, writers, pictures, CLI.

The module ``korvex`` holds only the ray-casting class ``Lidar``; everything a
user needs around it lives here. Scan rows are (R, 5) float32
[x, y, z, object_id, label], and a miss is a row of five quiet NaNs. An
object's id is its position in the list given to ``Lidar.set_semantics``
(``Scene.semantics``); ids and labels travel as float32 in the rows, so they
are exact up to 2**24 (16 777 216).

The package reads as the pipeline: ``scene`` (what is scanned), ``sensing``
(sensors and scanning), ``geometry`` (poses and trajectories), ``output``
(files, pictures, summaries), ``dataset`` (many frames in parallel) and
``cli`` (the korvex-scan command). Heavy libraries (trimesh, Pillow,
laspy, pypcd4, rosbags, rerun, Ray, pyarrow) are imported by the functions
that use them, and the names below by their first use: ``import korvex_tools``
itself loads nothing, and a process that needs a few of them (a dataset
worker) loads only those.
"""

import os as _os
import sys as _sys
from importlib import import_module as _import_module

# The native part (korvex_tools._details) is installed with the package (or built into a build
# folder's korvex_tools/): a source tree on the path ahead of it still finds it there.
__path__ = list(
    dict.fromkeys(
        [_os.path.abspath(_folder) for _folder in __path__]
        + [
            _folder
            for _folder in (
                _os.path.abspath(_os.path.join(_entry, __name__))
                for _entry in _sys.path
                if isinstance(_entry, str)
            )
            if _os.path.isdir(_folder)
        ]
    )
)

# Type checkers take this block as run; at run time it is not (typing itself takes a while to
# import), and __getattr__ below finds the names instead.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._errors import OutputError as OutputError
    from ._errors import RuleError as RuleError
    from ._errors import SceneFileError as SceneFileError
    from ._errors import SensorFileError as SensorFileError
    from ._errors import ToolsError as ToolsError
    from .geometry.poses import Pose as Pose
    from .geometry.trajectories import Circle as Circle
    from .geometry.trajectories import Static as Static
    from .geometry.trajectories import StraightLine as StraightLine
    from .geometry.trajectories import Trajectory as Trajectory
    from .geometry.trajectories import poses as poses
    from .output.labels import label_names as label_names
    from .output.pictures import bird_eye_view as bird_eye_view
    from .output.pictures import range_image as range_image
    from .output.summary import summary as summary
    from .output.writers import write_las as write_las
    from .output.writers import write_npz as write_npz
    from .output.writers import write_pcd as write_pcd
    from .output.writers import write_ply as write_ply
    from .output.writers import write_points as write_points
    from .scene.city import CITY_CLASS_NAMES as CITY_CLASS_NAMES
    from .scene.city import CITY_RULES as CITY_RULES
    from .scene.city import generate_city as generate_city
    from .scene.classes import ClassTable as ClassTable
    from .scene.loading import load_scene as load_scene
    from .scene.rule_files import apply_rules as apply_rules
    from .scene.rule_files import check_rules as check_rules
    from .scene.rule_files import load_rules as load_rules
    from .scene.scene import Scene as Scene
    from .sensing.cast import RayHits as RayHits
    from .sensing.cast import cast_rays as cast_rays
    from .sensing.intensity import IntensityModel as IntensityModel
    from .sensing.motion import MotionModel as MotionModel
    from .sensing.noise import NoiseModel as NoiseModel
    from .sensing.presets import PRESETS as PRESETS
    from .sensing.presets import preset as preset
    from .sensing.realism import Realism as Realism
    from .sensing.results import MISS_ROW as MISS_ROW
    from .sensing.results import Points as Points
    from .sensing.results import hit_points as hit_points
    from .sensing.returns import BeamModel as BeamModel
    from .sensing.rosette import RosetteSensor as RosetteSensor
    from .sensing.scanning import ScanFrame as ScanFrame
    from .sensing.scanning import scan as scan
    from .sensing.scanning import scan_context as scan_context
    from .sensing.scanning import scan_frame as scan_frame
    from .sensing.scanning import scan_frames as scan_frames
    from .sensing.sensor_files import load_sensor as load_sensor
    from .sensing.sensors import GridSensor as GridSensor
    from .sensing.sensors import Sensor as Sensor
    from .sensing.sensors import SpinningSensor as SpinningSensor

# Where each public name lives.
_PUBLIC = {
    "ToolsError": "._errors",
    "SceneFileError": "._errors",
    "SensorFileError": "._errors",
    "RuleError": "._errors",
    "OutputError": "._errors",
    "Pose": ".geometry.poses",
    "Circle": ".geometry.trajectories",
    "Static": ".geometry.trajectories",
    "StraightLine": ".geometry.trajectories",
    "Trajectory": ".geometry.trajectories",
    "poses": ".geometry.trajectories",
    "label_names": ".output.labels",
    "bird_eye_view": ".output.pictures",
    "range_image": ".output.pictures",
    "summary": ".output.summary",
    "write_las": ".output.writers",
    "write_npz": ".output.writers",
    "write_pcd": ".output.writers",
    "write_ply": ".output.writers",
    "write_points": ".output.writers",
    "CITY_CLASS_NAMES": ".scene.city",
    "CITY_RULES": ".scene.city",
    "generate_city": ".scene.city",
    "ClassTable": ".scene.classes",
    "load_scene": ".scene.loading",
    "apply_rules": ".scene.rule_files",
    "check_rules": ".scene.rule_files",
    "load_rules": ".scene.rule_files",
    "Scene": ".scene.scene",
    "RayHits": ".sensing.cast",
    "cast_rays": ".sensing.cast",
    "IntensityModel": ".sensing.intensity",
    "MotionModel": ".sensing.motion",
    "NoiseModel": ".sensing.noise",
    "PRESETS": ".sensing.presets",
    "preset": ".sensing.presets",
    "MISS_ROW": ".sensing.results",
    "Points": ".sensing.results",
    "Realism": ".sensing.realism",
    "hit_points": ".sensing.results",
    "BeamModel": ".sensing.returns",
    "RosetteSensor": ".sensing.rosette",
    "ScanFrame": ".sensing.scanning",
    "scan": ".sensing.scanning",
    "scan_context": ".sensing.scanning",
    "scan_frame": ".sensing.scanning",
    "scan_frames": ".sensing.scanning",
    "load_sensor": ".sensing.sensor_files",
    "GridSensor": ".sensing.sensors",
    "Sensor": ".sensing.sensors",
    "SpinningSensor": ".sensing.sensors",
}

__all__ = sorted([*_PUBLIC, "__version__"])


def __getattr__(name: str) -> object:
    value: object
    if name in _PUBLIC:
        value = getattr(_import_module(_PUBLIC[name], __name__), name)
    elif name == "__version__":
        # importlib.metadata costs more to import than the rest of the package together.
        from importlib import metadata

        try:
            value = metadata.version("korvex")
        except metadata.PackageNotFoundError:  # a source tree that was never installed
            value = "0+unknown"
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
