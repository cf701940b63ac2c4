"""Names and colours of labels for legends and summaries."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from ..scene.label_names import UNCLASSIFIED, label_names
from ..scene.rules import rule_label_names

__all__ = [
    "UNCLASSIFIED",
    "label_colours",
    "label_colours_u8",
    "label_names",
    "name_of",
    "rule_label_names",
]


def name_of(label: int, names: Mapping[int, str]) -> str:
    return names.get(int(label), f"label {int(label)}")


# Twenty colours told apart at a glance (no two shades of one hue), for labels 0-19; a label's
# colour
# is fixed by its value modulo 20, so every picture of a run shows a class in the same colour.
_PALETTE_HEX = (
    "7f7f7f",
    "e6194b",
    "3cb44b",
    "4363d8",
    "f58231",
    "911eb4",
    "42d4f4",
    "f032e6",
    "bfef45",
    "469990",
    "9a6324",
    "800000",
    "808000",
    "000075",
    "ffe119",
    "fabed4",
    "dcbeff",
    "aaffc3",
    "ffd8b1",
    "ff7f7f",
)
_PALETTE_U8 = np.array(
    [[int(h[i : i + 2], 16) for i in (0, 2, 4)] for h in _PALETTE_HEX], dtype=np.uint8
)
_UNCLASSIFIED_U8 = np.array([64, 64, 64], dtype=np.uint8)


# The palette as 32-bit words (R, G, B, 0 in memory order), the unclassified colour last: taking
# words is several times faster than taking rows of three bytes.
_PALETTE_WORDS = (
    np.concatenate(
        [np.vstack([_PALETTE_U8, _UNCLASSIFIED_U8]), np.zeros((len(_PALETTE_U8) + 1, 1), np.uint8)],
        axis=1,
    )
    .view(np.uint32)
    .reshape(-1)
)


def label_colours_u8(labels: np.ndarray) -> np.ndarray:
    """(N, 3) uint8 RGB for (N,) integer labels; negative labels (unclassified) are dark grey."""
    labels = np.asarray(labels)
    slot = np.where(labels < 0, len(_PALETTE_U8), np.mod(labels, len(_PALETTE_U8)))
    words = _PALETTE_WORDS.take(slot.reshape(-1))
    return words.view(np.uint8).reshape(-1, 4)[:, :3].reshape(*labels.shape, 3)


def label_colours(labels: np.ndarray) -> np.ndarray:
    """(N, 3) float64 RGB in [0, 1] for (N,) integer labels; negative labels are dark grey."""
    return label_colours_u8(labels) / 255.0
