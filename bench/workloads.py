"""What the benchmark casts: the city scenes, the ray sets and the label configurations.

Scenes come from korvex_tools.scene.city, sized by a triangle budget. Ray sets:

- ``spin``: one frame of a 128-channel spinning sensor with 2048 columns (262144 rays), standing on
  the city's start point: coherent rays, as a real sensor casts them.
- ``random``: as many rays with origins anywhere in the city's bounding box and directions uniform
  on the sphere: incoherent rays, the kernel's hard case.
- ``small_1``, ``small_64``, ``small_1024``: runs of consecutive rays of the spinning frame, for the
  fixed cost of one call.

Label configurations, all on the same city and its object tree (whose objects mostly have no
class id, so most hits are labelled by name):

- ``bare``: a Lidar with nothing loaded; every hit is unclassified without a lookup.
- ``none``: the tree and the per-triangle classes, no rules.
- ``rN``: the tree, the per-triangle classes, N regular-expression rules on names, the city's
  two legacy rules and its default label. The city's own seven rules come last; the N - 7 before
  them match no name of the city, so every hit labelled by name tests all N: the worst case for
  the rule count. ``r40`` is the full configuration the targets speak of.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from korvex_tools.geometry.poses import Pose
from korvex_tools.scene.city import CITY_RULES, generate_city
from korvex_tools.scene.scene import Scene
from korvex_tools.sensing.sensors import SpinningSensor

CHANNELS, COLUMNS = 128, 2048
QUICK_CHANNELS, QUICK_COLUMNS = 32, 512
SMALL_BATCHES = (1, 64, 1024)
FULL_RULES = 40

CITY_FLEXIBLE = [rule for rule in CITY_RULES if "label" in rule and "id" not in rule]
CITY_LEGACY = [rule for rule in CITY_RULES if "id" in rule]
CITY_DEFAULT = [rule for rule in CITY_RULES if "default_label" in rule]


@dataclass
class RaySet:
    """(R, 3) float32 C-contiguous origins and unit directions."""

    name: str
    origins: np.ndarray
    dirs: np.ndarray

    @property
    def count(self) -> int:
        return len(self.origins)

    def rays6(self) -> np.ndarray:
        """(R, 6) float32: origin then direction per row, the layout open3d takes."""
        return np.ascontiguousarray(np.concatenate([self.origins, self.dirs], axis=1))


@dataclass
class Workload:
    scene: Scene
    ray_sets: dict[str, RaySet] = field(default_factory=dict)
    # The sensor and pose of the spinning frame, for korvex_tools.scan.
    sensor: Any = None
    pose: Any = None

    @property
    def big_sets(self) -> list[RaySet]:
        return [s for name, s in self.ray_sets.items() if not name.startswith("small_")]

    @property
    def small_sets(self) -> list[RaySet]:
        return [s for name, s in self.ray_sets.items() if name.startswith("small_")]


def make_workload(triangles: int, quick: bool = False) -> Workload:
    scene = generate_city(int(triangles), seed=0)
    channels, columns = (QUICK_CHANNELS, QUICK_COLUMNS) if quick else (CHANNELS, COLUMNS)
    workload = Workload(scene)
    workload.sensor, workload.pose = frame_sensor(scene, channels, columns)
    spin = spinning_frame(scene, channels, columns)
    workload.ray_sets["spin"] = spin
    workload.ray_sets["random"] = random_rays(scene, spin.count, seed=1)
    # Small batches start at the column of azimuth 45 degrees, its lowest channel first: the
    # sensor stands where two road centre lines cross, and that ray meets the road beside them.
    start = (3 * columns // 8) * channels
    for n in SMALL_BATCHES:
        workload.ray_sets[f"small_{n}"] = RaySet(
            f"small_{n}",
            np.ascontiguousarray(spin.origins[start : start + n]),
            np.ascontiguousarray(spin.dirs[start : start + n]),
        )
    return workload


def frame_sensor(scene: Scene, channels: int, columns: int) -> tuple[SpinningSensor, Pose]:
    sensor = SpinningSensor.from_fov(
        channels, (-25.0, 15.0), azimuth_resolution_deg=360.0 / columns, max_range=200.0
    )
    return sensor, Pose.from_position_yaw(scene.start, 0.0)


def spinning_frame(scene: Scene, channels: int, columns: int) -> RaySet:
    sensor, pose = frame_sensor(scene, channels, columns)
    origins, dirs = sensor.rays(pose)
    return RaySet("spin", origins, dirs)


def random_rays(scene: Scene, count: int, seed: int) -> RaySet:
    rng = np.random.default_rng(seed)
    low, high = scene.bounds()
    low = low + [0.0, 0.0, 0.3]
    origins = rng.uniform(low, np.maximum(high, low + 1.0), size=(count, 3))
    dirs = rng.normal(size=(count, 3))
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    return RaySet(
        "random",
        np.ascontiguousarray(origins, dtype=np.float32),
        np.ascontiguousarray(dirs, dtype=np.float32),
    )


def padding_rules(count: int) -> list[dict[str, Any]]:
    """``count`` flexible rules whose patterns match no name of the city, in a few shapes."""
    shapes = (
        lambda k: {"Parent": f"^Kiosk_{k}_"},
        lambda k: {"Parent": f"Hydrant_{k}$"},
        lambda k: {"Parent": f"^Sign(post)?_{k}\\b", "regex_case_insensitive": True},
        lambda k: {"Parents": [f"Bollard_[A-Z]{k % 10}", "^Block_"]},
        lambda k: {"Parent": f"^Fountain_{k}$", "NotParent": "^Roads$"},
    )
    return [{"label": 20 + k % 200, **shapes[k % len(shapes)](k)} for k in range(count)]


def rule_config(regex_rules: int) -> list[dict[str, Any]]:
    """The rule list of configuration ``r<regex_rules>``: padding first, then the city's rules."""
    pads = max(regex_rules - len(CITY_FLEXIBLE), 0)
    rules = padding_rules(pads) + [dict(rule) for rule in CITY_FLEXIBLE]
    return rules + [dict(rule) for rule in CITY_LEGACY + CITY_DEFAULT]


def regex_rule_count(rules: list[dict[str, Any]]) -> int:
    return sum(1 for rule in rules if "label" in rule and "id" not in rule)


def labelled_lidar(scene: Scene) -> Any:
    """A korvex.Lidar with the city's tree and triangle classes loaded and no rules yet."""
    import korvex

    lidar = korvex.Lidar(scene.vertices, scene.indices, scene.prim_obj_ids)
    lidar.set_semantics(scene.semantics)
    if scene.prim_class_ids is not None:
        lidar.set_prim_class_ids(scene.prim_class_ids)
    return lidar


def write_mesh(scene: Scene, directory: str) -> None:
    np.save(f"{directory}/vertices.npy", scene.vertices)
    np.save(f"{directory}/indices.npy", scene.indices)
    np.save(f"{directory}/prim_obj_ids.npy", scene.prim_obj_ids)


def write_rays(rays: RaySet, directory: str) -> tuple[str, str]:
    origins, dirs = f"{directory}/{rays.name}_origins.npy", f"{directory}/{rays.name}_dirs.npy"
    np.save(origins, rays.origins)
    np.save(dirs, rays.dirs)
    return origins, dirs
