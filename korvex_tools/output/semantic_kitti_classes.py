"""SemanticKITTI's classes, and the table that gives a run's labels their SemanticKITTI ids.

``LABELS`` is the dataset's own class list, the ``labels`` of ``config/semantic-kitti.yaml`` in its
API (github.com/PRBonn/semantic-kitti-api). ``THINGS`` are the ids of the classes whose points
carry an instance: the panoptic evaluation (``evaluate_panoptic.py`` there) counts car, truck,
bicycle, motorcycle, other-vehicle, person, bicyclist and motorcyclist as things, and the config's
``learning_map`` counts bus and on-rails as other-vehicle and each moving class as its class.
Every other class is stuff, whose points have instance 0.

``CITY_CLASSES`` gives each class of the embedded city (``CITY_CLASS_NAMES``) the nearest class
of that list, by name; ``semantic_kitti_table`` takes it, and SemanticKITTI's own names, to give
every named label of a run its id.
"""

from __future__ import annotations

from collections.abc import Mapping

from .._errors import RuleError

LABELS: dict[int, str] = {
    0: "unlabeled",
    1: "outlier",
    10: "car",
    11: "bicycle",
    13: "bus",
    15: "motorcycle",
    16: "on-rails",
    18: "truck",
    20: "other-vehicle",
    30: "person",
    31: "bicyclist",
    32: "motorcyclist",
    40: "road",
    44: "parking",
    48: "sidewalk",
    49: "other-ground",
    50: "building",
    51: "fence",
    52: "other-structure",
    60: "lane-marking",
    70: "vegetation",
    71: "trunk",
    72: "terrain",
    80: "pole",
    81: "traffic-sign",
    99: "other-object",
    252: "moving-car",
    253: "moving-bicyclist",
    254: "moving-person",
    255: "moving-motorcyclist",
    256: "moving-on-rails",
    257: "moving-bus",
    258: "moving-truck",
    259: "moving-other-vehicle",
}

THINGS: frozenset[int] = frozenset({10, 11, 13, 15, 16, 18, 20, 30, 31, 32, *range(252, 260)})

# The city's class names -> the nearest SemanticKITTI class. The city's ground is the open ground
# of its blocks, where the trees stand (terrain); a roof is part of its building; a streetlight's
# mast and lamp are a pole; benches and whatever else the city's default label covers are
# other-object.
CITY_CLASSES: dict[str, str] = {
    "unclassified": "unlabeled",
    "unlabelled": "unlabeled",
    "ground": "terrain",
    "road": "road",
    "sidewalk": "sidewalk",
    "building": "building",
    "roof": "building",
    "car": "car",
    "pole": "pole",
    "trunk": "trunk",
    "vegetation": "vegetation",
    "pedestrian": "person",
    "road marking": "lane-marking",
    "street furniture": "other-object",
}

_IDS = {name: label for label, name in LABELS.items()}


def semantic_kitti_id(name: str) -> int | None:
    """The SemanticKITTI id of a label named ``name``: a name of the city's classes gives its
    nearest class, a SemanticKITTI name (any case; spaces or underscores for hyphens) its own;
    None for any other name."""
    key = " ".join(name.strip().lower().split())
    if key in CITY_CLASSES:
        return _IDS[CITY_CLASSES[key]]
    return _IDS.get(key.replace(" ", "-").replace("_", "-"))


def semantic_kitti_table(names: Mapping[int, str]) -> dict[int, int]:
    """label -> SemanticKITTI id for every label of ``names`` (a run's label names); a name that
    is neither a city class nor a SemanticKITTI class raises RuleError naming it."""
    table: dict[int, int] = {}
    for label, name in sorted(names.items()):
        found = semantic_kitti_id(name)
        if found is None:
            raise RuleError(
                f"label {label} ({name!r}) is no SemanticKITTI class; give --kitti-labels FILE "
                "(a table of label -> SemanticKITTI id), or --kitti-labels korvex for korvex's "
                "own numbers"
            )
        table[int(label)] = found
    return table
