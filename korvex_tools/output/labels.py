"""Names and colours of labels for legends and summaries."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

UNCLASSIFIED = -1


def label_names(lidar: Any = None, fallback: Mapping[int, str] | None = None) -> dict[int, str]:
    """Label -> name: ``lidar.get_class_map()`` where it has a non-empty name, else ``fallback``.

    -1 is always named "unclassified" unless a table names it otherwise.
    """
    names: dict[int, str] = {UNCLASSIFIED: "unclassified"}
    names.update(fallback or {})
    if lidar is not None:
        names.update({int(k): v for k, v in lidar.get_class_map().items() if v})
    return names


def name_of(label: int, names: Mapping[int, str]) -> str:
    return names.get(int(label), f"label {int(label)}")


# Twenty distinct colours; a label's colour is fixed by its value, so every
# picture of a run uses the same colour for the same class.
_PALETTE = np.array(
    [
        [0.12, 0.47, 0.71],
        [1.00, 0.50, 0.05],
        [0.17, 0.63, 0.17],
        [0.84, 0.15, 0.16],
        [0.58, 0.40, 0.74],
        [0.55, 0.34, 0.29],
        [0.89, 0.47, 0.76],
        [0.50, 0.50, 0.50],
        [0.74, 0.74, 0.13],
        [0.09, 0.75, 0.81],
        [0.68, 0.78, 0.91],
        [1.00, 0.73, 0.47],
        [0.60, 0.87, 0.54],
        [1.00, 0.60, 0.59],
        [0.77, 0.69, 0.84],
        [0.77, 0.61, 0.58],
        [0.97, 0.71, 0.82],
        [0.78, 0.78, 0.78],
        [0.86, 0.86, 0.55],
        [0.62, 0.85, 0.90],
    ]
)
_UNCLASSIFIED_COLOUR = np.array([0.25, 0.25, 0.25])


def label_colours(labels: np.ndarray) -> np.ndarray:
    """(N, 3) float64 RGB in [0, 1] for (N,) integer labels; negative labels are dark grey."""
    labels = np.asarray(labels, dtype=np.int64)
    colours = _PALETTE[np.mod(labels, len(_PALETTE))]
    colours[labels < 0] = _UNCLASSIFIED_COLOUR
    return colours
