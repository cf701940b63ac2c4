"""Beam divergence and multiple returns.

A beam of full divergence angle ``divergence`` (degrees) is cast as ``samples`` sub-rays over its
cone: one on the axis and the rest on a sunflower spiral out to the cone's edge, each weighted by
a Gaussian beam profile (the edge at 1/e^2 of the centre). The sub-rays that hit are sorted by
distance and split into returns wherever two consecutive distances lie more than ``separation``
metres apart. A return's range is the weighted mean of its sub-rays' distances, along the beam's
axis; its strength is its sub-rays' share of the beam's energy, times their intensity when the
intensity model is on. Its object and label are those of its nearest sub-ray.

``mode`` picks what a beam reports: its ``first``, ``last`` or ``strongest`` return, or ``all`` of
them up to ``max_returns`` (then the frame has ``max_returns`` blocks of R rows: block j holds
every beam's return j + 1, a miss row where a beam has fewer).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .._errors import SensorFileError
from ._checks import at_most, figure, number, whole

MODES = ("first", "last", "strongest", "all")
# A point's return number and its beam's count of returns are 8-bit fields: a beam has at most
# 255 sub-rays, so at most 255 returns, and reports at most 255.
MAX_SAMPLES = MAX_RETURNS = 255
EIGHT_BITS = "a point's return number and count are 8-bit"
# The narrowest beam a laser has is some 0.1 mrad; below 0.001 degrees (0.017 mrad) the cone's
# half-angle heads for an underflow, and the profile's weights for 0 / 0.
MIN_DIVERGENCE = 0.001
# Sub-rays farther apart than this are separate returns; beyond it every beam has one.
MAX_SEPARATION = 1e6


@dataclass(frozen=True)
class BeamModel:
    divergence: float
    samples: int = 7
    mode: str = "strongest"
    max_returns: int = 2
    separation: float = 1.0

    def __post_init__(self) -> None:
        divergence = number(self.divergence, "beam.divergence")
        if not 0.0 < divergence < 10.0:
            raise SensorFileError(
                f"`beam.divergence` must lie above 0 and below 10 degrees, not {self.divergence!r}"
            )
        if divergence < MIN_DIVERGENCE:
            raise SensorFileError(
                f"`beam.divergence` must be at least {figure(MIN_DIVERGENCE)} degrees, "
                f"not {self.divergence!r}"
            )
        object.__setattr__(self, "divergence", divergence)
        samples = whole(self.samples, "beam.samples", 1, MAX_SAMPLES, EIGHT_BITS)
        object.__setattr__(self, "samples", samples)
        if self.mode not in MODES:
            raise SensorFileError(
                f"`beam.mode` must be one of {', '.join(MODES)}, not {self.mode!r}"
            )
        returns = whole(self.max_returns, "beam.max_returns", 1, MAX_RETURNS, EIGHT_BITS)
        object.__setattr__(self, "max_returns", returns)
        separation = at_most(self.separation, "beam.separation", MAX_SEPARATION, " m")
        object.__setattr__(self, "separation", separation)

    @property
    def blocks(self) -> int:
        """How many rows per beam a frame holds: max_returns for ``all``, else 1."""
        return self.max_returns if self.mode == "all" else 1

    def offsets(self) -> tuple[np.ndarray, np.ndarray]:
        """(samples, 2) float64 angular offsets in radians across the beam, the first on its axis,
        and their (samples,) beam-profile weights summing to 1."""
        half = np.radians(self.divergence) / 2.0
        k = np.arange(self.samples)
        radius = half * np.sqrt(k / max(self.samples - 1, 1))
        angle = k * np.pi * (3.0 - np.sqrt(5.0))
        offsets = np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1)
        weights = np.exp(-2.0 * (radius / half) ** 2)
        return offsets, weights / weights.sum()

    def spread(self, dirs: np.ndarray) -> np.ndarray:
        """(R * samples, 3) float32 unit sub-ray directions, beam by beam, for (R, 3) unit dirs."""
        offsets, _ = self.offsets()
        offsets = offsets.astype(np.float32)
        across_a, across_b = _across(dirs)
        sub = (
            dirs[:, None, :]
            + offsets[None, :, 0, None] * across_a[:, None, :]
            + offsets[None, :, 1, None] * across_b[:, None, :]
        )
        sub /= np.linalg.norm(sub, axis=2, keepdims=True)
        return np.ascontiguousarray(sub.reshape(-1, 3), dtype=np.float32)

    def group(self, distance: np.ndarray, strength: np.ndarray) -> Returns:
        """The returns of R beams from their sub-rays' (R, samples) distances (NaN: a miss) and
        (R, samples) strengths (profile weight times intensity, or the weight alone)."""
        beams, samples = distance.shape
        order = np.argsort(distance, axis=1, kind="stable")  # NaN last
        d = np.take_along_axis(distance, order, axis=1)
        s = np.take_along_axis(strength, order, axis=1)
        valid = ~np.isnan(d)
        starts = valid.copy()
        starts[:, 1:] &= ~(d[:, 1:] - d[:, :-1] <= self.separation)
        # The hits of a return are consecutive in the sorted rows: sum them group by group.
        kept = valid.ravel()
        d_kept = d.ravel()[kept].astype(np.float64)
        s_kept = s.ravel()[kept].astype(np.float64)
        first = np.flatnonzero(starts.ravel()[kept])
        # Return k of a beam is its k-th start: starts come beam by beam, in order.
        beam = np.nonzero(starts)[0]
        slot = np.arange(beam.size) - np.searchsorted(beam, beam)
        count = np.bincount(beam, minlength=beams)
        ranges = np.full((beams, samples), np.nan)
        power = np.zeros((beams, samples), dtype=np.float32)
        nearest = np.full((beams, samples), -1, dtype=np.int64)
        if first.size:
            total = np.add.reduceat(s_kept, first)
            weighted = np.add.reduceat(s_kept * d_kept, first)
            # Zero-strength sub-rays (grazing hits) still place their return: the plain mean then.
            plain = np.add.reduceat(d_kept, first) / np.diff(np.append(first, d_kept.size))
            with np.errstate(invalid="ignore", divide="ignore"):
                ranges[beam, slot] = np.where(total > 0, weighted / total, plain)
            power[beam, slot] = total
            nearest[beam, slot] = order[starts]
        return Returns(ranges, power, nearest, count)

    def pick(self, returns: Returns) -> list[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Per reported block: (R,) range (NaN: none), (R,) strength, (R,) nearest sub-ray index."""
        beams = len(returns.count)
        rows = np.arange(beams)
        last = np.maximum(returns.count - 1, 0)
        if self.mode == "first":
            chosen = [np.zeros(beams, dtype=np.int64)]
        elif self.mode == "last":
            chosen = [last]
        elif self.mode == "strongest":
            chosen = [np.argmax(np.where(np.isnan(returns.range), -1.0, returns.strength), axis=1)]
        else:
            chosen = [
                np.full(beams, j, dtype=np.int64)
                for j in range(min(self.max_returns, returns.range.shape[1]))
            ]
            chosen += [np.full(beams, returns.range.shape[1], dtype=np.int64)] * (
                self.max_returns - len(chosen)
            )
        picked = []
        for index in chosen:
            inside = index < returns.range.shape[1]
            safe = np.minimum(index, returns.range.shape[1] - 1)
            rng = np.where(inside, returns.range[rows, safe], np.nan)
            picked.append((rng, returns.strength[rows, safe], returns.nearest[rows, safe]))
        return picked


@dataclass(frozen=True)
class Returns:
    """Up to ``samples`` returns per beam, nearest first: (R, samples) range (NaN past ``count``),
    strength and nearest sub-ray index (-1 past ``count``), and (R,) ``count``."""

    range: np.ndarray
    strength: np.ndarray
    nearest: np.ndarray
    count: np.ndarray


def _across(dirs: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Two (R, 3) unit vectors perpendicular to each (R, 3) unit direction and to each other."""
    helper = np.zeros_like(dirs)
    mostly_vertical = np.abs(dirs[:, 2]) > 0.9
    helper[mostly_vertical, 0] = 1.0
    helper[~mostly_vertical, 2] = 1.0
    a = np.cross(dirs, helper)
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    return a, np.cross(dirs, a)
