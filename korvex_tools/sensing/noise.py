"""Measurement noise and lost returns, seeded so that a frame's noise depends only on the seed and
the frame's index.

* ``range_sigma`` (m): Gaussian noise along the ray on every return's range.
* ``angle_sigma`` (degrees): Gaussian jitter of each beam's direction, per axis across the beam.
* ``dropout``: the probability that a return is lost, independently of everything else.
* ``min_intensity``: returns weaker than this are lost (needs the intensity model).
* ``range_loss_start`` (m): beyond it the probability of losing a return rises linearly to 1 at
  the sensor's maximum range.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .._errors import SensorFileError
from ._checks import at_most, fraction, number, positive, whole

# A lidar's range noise is centimetres; beyond 10 m it is no longer a range measurement.
MAX_RANGE_SIGMA = 10.0
# NumPy's seed sequences take any whole number; a seed is kept to 64 bits, as files and
# manifests carry it.
MAX_SEED = 2**64 - 1


@dataclass(frozen=True)
class NoiseModel:
    range_sigma: float = 0.0
    angle_sigma: float = 0.0
    dropout: float = 0.0
    min_intensity: float = 0.0
    range_loss_start: float | None = None
    seed: int = 0

    def __post_init__(self) -> None:
        sigma = at_most(self.range_sigma, "noise.range_sigma", MAX_RANGE_SIGMA, " m")
        object.__setattr__(self, "range_sigma", sigma)
        angle = at_most(self.angle_sigma, "noise.angle_sigma", 10.0, " degrees")
        object.__setattr__(self, "angle_sigma", angle)
        object.__setattr__(self, "dropout", fraction(self.dropout, "noise.dropout"))
        object.__setattr__(
            self, "min_intensity", fraction(self.min_intensity, "noise.min_intensity")
        )
        if self.range_loss_start is not None:
            object.__setattr__(
                self, "range_loss_start", positive(self.range_loss_start, "noise.range_loss_start")
            )
        # Read as an int where it is one: a float would round a seed above 2^53.
        exact = isinstance(self.seed, (int, np.integer)) and not isinstance(self.seed, bool)
        seed = int(self.seed) if exact else number(self.seed, "noise.seed")
        if not (isinstance(seed, int) or seed.is_integer()) or seed < 0:
            raise SensorFileError(f"`noise.seed` must be a whole number >= 0, not {self.seed!r}")
        object.__setattr__(self, "seed", whole(int(seed), "noise.seed", 0, MAX_SEED, "64 bits"))

    def generators(
        self, frame_index: int
    ) -> tuple[np.random.Generator, np.random.Generator, np.random.Generator]:
        """Independent streams for the jitter, the range noise and the losses of one frame."""
        sequence = np.random.SeedSequence([self.seed, int(frame_index)])
        jitter, ranges, losses = (np.random.default_rng(s) for s in sequence.spawn(3))
        return jitter, ranges, losses

    def jitter(self, dirs: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        """(R, 3) float32 unit directions turned by Gaussian angles of ``angle_sigma`` across the
        beam."""
        if self.angle_sigma == 0.0:
            return dirs
        offsets = rng.standard_normal(dirs.shape, dtype=np.float32)
        offsets *= np.float32(np.radians(self.angle_sigma))
        # Only the part across the beam turns it; the part along it would change nothing.
        offsets -= np.einsum("ij,ij->i", offsets, dirs)[:, None] * dirs
        turned = dirs + offsets
        turned /= np.linalg.norm(turned, axis=1, keepdims=True)
        return np.ascontiguousarray(turned, dtype=np.float32)

    def range_offsets(self, count: int, rng: np.random.Generator) -> np.ndarray | None:
        """(count,) float32 range errors in metres, or None without range noise."""
        if self.range_sigma == 0.0:
            return None
        offsets = rng.standard_normal(count, dtype=np.float32)
        offsets *= np.float32(self.range_sigma)
        return offsets

    @property
    def loses_returns(self) -> bool:
        return self.dropout > 0.0 or self.min_intensity > 0.0 or self.range_loss_start is not None

    def lost(
        self,
        distance: np.ndarray,
        intensity: np.ndarray | None,
        max_range: float,
        rng: np.random.Generator,
    ) -> np.ndarray:
        """(R,) bool: the returns lost to dropout, weakness or range."""
        draw = rng.random(len(distance), dtype=np.float32)
        loss = np.full(len(distance), self.dropout, dtype=np.float32)
        if self.range_loss_start is not None and self.range_loss_start < max_range:
            with np.errstate(invalid="ignore"):
                rising = (distance - self.range_loss_start) / (max_range - self.range_loss_start)
            loss = np.maximum(loss, np.clip(np.nan_to_num(rising, nan=0.0), 0.0, 1.0))
        lost = draw < loss
        if self.min_intensity > 0.0 and intensity is not None:
            with np.errstate(invalid="ignore"):
                lost |= intensity < self.min_intensity
        return lost
