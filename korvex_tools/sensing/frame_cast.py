"""Casting one frame of a sensor with its realism settings: the rays (jittered, spread over the
beam, fired along the trajectory), the hit details, and the rows and per-point fields they give.

With every setting off a frame is one posed scan from the sensor's cached directions: nothing is
computed or copied but the rows themselves. With any on, the frame goes through stages, each
handing the next one dataclass: ``FrameRays`` (the frame's rays in the sensor frame), then the
hit details of casting them (``PosedDetails`` or ``MovingDetails``), then ``FrameBlocks`` (each
beam's reported returns, block by block), then ``FrameRanges`` (the returns joined, with range
noise and losses), then ``FrameRows`` (the rows, their fields and world points).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal

import numpy as np

from .._errors import SensorFileError, ToolsError
from ..geometry.poses import Pose, as_pose
from ..geometry.trajectories import Trajectory
from .instances import instances_of, object_instances
from .motion import MotionModel, rays_in_motion
from .realism import Realism
from .reflectivity_names import LabelledScene, reflectivity_table, run_label_names
from .results import MISS_VALUE
from .returns import BeamModel, Returns
from .sensors import Sensor

if TYPE_CHECKING:
    import korvex

# Which coordinates scan rows are given in: the world's, or the sensor's own.
Coordinates = Literal["world", "sensor"]
# One block of rows: (R,) ranges, (R,) source sub-ray (-1: none), (R,) intensity (with a beam
# model its strength; None with neither) and (R,) return number (None without a beam model).
Block = tuple[np.ndarray, np.ndarray, np.ndarray | None, np.ndarray | None]


@dataclass(frozen=True)
class FrameContext:
    """What stays the same over a run's frames: the reflectivity of each label, the instance of
    each object."""

    reflectivity: tuple[np.ndarray, np.ndarray] | None = None
    instances: np.ndarray | None = None


@dataclass(frozen=True)
class CastFrame:
    """A cast frame: (N, 5) float32 rows (a miss is a row of five quiet NaNs), the fields the
    sensor's realism settings produce (1-D, aligned with the rows, in ``produced_fields`` order)
    and, with motion distortion, the (N, 3) float32 hits in the sensor frame at the end of the
    sweep (NaN on miss rows)."""

    rows: np.ndarray
    fields: dict[str, np.ndarray]
    undistorted: np.ndarray | None = None


def frame_context(
    lidar: korvex.Lidar, realism: Realism, scene: LabelledScene | None = None
) -> FrameContext:
    """The tables a sensor's frames need from the Lidar and, for instances, the scene: the
    reflectivity names resolve through the labels' names as the run shows them (the scene's class
    names and rules), the instances come from the Lidar's own tables."""
    if realism.intensity is None and "instance" not in realism.fields:
        return FrameContext()
    reflectivity = None
    if realism.intensity is not None:
        names: dict[int, str] = {}
        if any(isinstance(k, str) for k in realism.intensity.reflectivity):
            names = run_label_names(lidar, scene)
        reflectivity = reflectivity_table(realism, names)
    instances = None
    if "instance" in realism.fields:
        if scene is None:
            raise ToolsError("the `instance` field needs the scene: pass scene=")
        instances = object_instances(lidar)
    return FrameContext(reflectivity, instances)


def cast_frame(
    lidar: korvex.Lidar,
    sensor: Sensor,
    context: FrameContext,
    platform_pose: Pose | np.ndarray | None = None,
    frame: Coordinates = "world",
    index: int = 0,
    start: float = 0.0,
    trajectory: Trajectory | None = None,
) -> CastFrame:
    """The rows and fields of frame ``index`` (starting at ``start`` seconds) of ``sensor``."""
    from .._details import scan_posed

    realism = sensor.realism
    local = sensor.frame_directions(index)
    motion = realism.motion if trajectory is not None else None
    if not _needs_details(realism, motion is not None):
        rotation, position = sensor_in_world(sensor, platform_pose)
        rows = scan_posed(lidar, local, rotation, position, sensor.max_range, frame)
        return CastFrame(rows, _sensor_fields(sensor, realism, 1, index))

    rays = _frame_rays(sensor, local, index, frame)
    if motion is not None and trajectory is not None:
        details = _cast_moving(lidar, rays, motion, trajectory, start)
    else:
        details = _cast_posed(lidar, rays, platform_pose)
    blocks = _frame_blocks(details, context)
    assembled = _assemble(blocks)
    fields = assembled.fields
    fields.update(_sensor_fields(sensor, realism, len(blocks.blocks), index))
    if context.instances is not None:
        fields["instance"] = _instances(blocks, assembled.rows, context.instances)
    undistorted = None
    if isinstance(details, MovingDetails) and assembled.world_points is not None:
        undistorted = _undistorted(assembled.world_points, details.end_pose)
    ordered = {name: fields[name] for name in realism.produced_fields()}
    return CastFrame(assembled.rows, ordered, undistorted)


def _needs_details(realism: Realism, moving: bool) -> bool:
    """Whether a frame needs more than the posed scan's rows (``moving``: with motion distortion
    along a trajectory)."""
    return (
        realism.intensity is not None
        or realism.noise is not None
        or realism.beam is not None
        or moving
        or "range" in realism.fields
        or "instance" in realism.fields
    )


@dataclass(frozen=True)
class FrameRays:
    """The rays of frame ``index`` of ``sensor`` in the sensor frame, for coordinates ``frame``.

    ``local``: (R, 3) float32 unit directions of the frame's beams, as the sensor gives them
    (read-only); ``axis_local``: (R, 3) float32 beam axes, turned by the angle noise (``local``
    itself without it); ``sub_local``: (R * samples, 3) float32 sub-ray directions, beam by beam
    (``axis_local`` itself without a beam model). ``range_rng`` and ``loss_rng`` are the frame's
    streams for range noise and losses (None without noise).
    """

    sensor: Sensor
    index: int
    frame: Coordinates
    local: np.ndarray
    axis_local: np.ndarray
    sub_local: np.ndarray
    range_rng: np.random.Generator | None
    loss_rng: np.random.Generator | None

    @property
    def realism(self) -> Realism:
        return self.sensor.realism

    @property
    def beams(self) -> int:
        return len(self.local)

    @property
    def samples(self) -> int:
        """Sub-rays per beam: the beam model's samples, else 1."""
        beam = self.realism.beam
        return beam.samples if beam is not None else 1

    @property
    def exact(self) -> bool:
        """Whether rows come straight from the scan: no beam or range noise moves their points."""
        noise = self.realism.noise
        return self.realism.beam is None and (noise is None or noise.range_sigma == 0.0)


def _frame_rays(sensor: Sensor, local: np.ndarray, index: int, frame: Coordinates) -> FrameRays:
    """The rays of frame ``index`` from its (R, 3) float32 directions ``local``: jittered by the
    angle noise of the frame's seed, spread over the beam."""
    realism = sensor.realism
    noise = realism.noise
    range_rng: np.random.Generator | None = None
    loss_rng: np.random.Generator | None = None
    axis_local = local
    if noise is not None:
        jitter_rng, range_rng, loss_rng = noise.generators(index)
        axis_local = noise.jitter(local, jitter_rng)
    beam = realism.beam
    sub_local = _sub_rays(sensor, beam, axis_local, local) if beam is not None else axis_local
    return FrameRays(sensor, index, frame, local, axis_local, sub_local, range_rng, loss_rng)


@dataclass(frozen=True)
class PosedDetails:
    """The hit details of a frame's sub-rays cast from one pose.

    ``details``: the hit details of the R * samples sub-rays, beam by beam: ``rows``
    (R * samples, 5) float32 (in sensor coordinates for an exact frame cast in them, else world),
    ``distance`` float32, ``normal`` (R * samples, 3) float32 in the world, ``triangle``,
    ``object`` and ``label`` int32; a miss has NaN rows, distance and normal and -1 ids.
    ``axis_origin``: the (3,) float32 sensor position; ``rotation``: the (3, 3) float32
    sensor-to-world rotation.
    """

    rays: FrameRays
    details: Mapping[str, np.ndarray]
    axis_origin: np.ndarray
    rotation: np.ndarray

    def axis_world(self) -> np.ndarray:
        """(R, 3) float32 world direction of each beam's axis."""
        return self.rays.axis_local @ self.rotation.T

    def cos_incidence(self) -> np.ndarray:
        """(R * samples,) float32 cosine of each sub-ray's incidence angle (NaN on a miss)."""
        # The incidence angle is the same in either frame: turn the normals, not the rays.
        normals = self.details["normal"] @ self.rotation
        return -np.einsum("ij,ij->i", normals, self.rays.sub_local)


@dataclass(frozen=True)
class MovingDetails:
    """The hit details of a frame's sub-rays, each fired from the pose at its firing time.

    ``details`` as for ``PosedDetails``, all in world coordinates; ``axis_origin``: the (R, 3)
    float32 origin of each beam; ``sub_world``: the (R * samples, 3) float32 world sub-ray
    directions; ``end_pose``: the sensor's world pose at the last firing time.
    """

    rays: FrameRays
    details: Mapping[str, np.ndarray]
    axis_origin: np.ndarray
    sub_world: np.ndarray
    end_pose: Pose

    def axis_world(self) -> np.ndarray:
        """(R, 3) float32 world direction of each beam's axis."""
        return self.sub_world[:: self.rays.samples]

    def cos_incidence(self) -> np.ndarray:
        """(R * samples,) float32 cosine of each sub-ray's incidence angle (NaN on a miss)."""
        return -np.einsum("ij,ij->i", self.details["normal"], self.sub_world)


# The cast's hit details, from one pose or along a trajectory.
FrameDetails = PosedDetails | MovingDetails


def _cast_posed(
    lidar: korvex.Lidar, rays: FrameRays, platform_pose: Pose | np.ndarray | None
) -> FrameDetails:
    """The hit details of ``rays`` cast from the sensor's one world pose on the platform."""
    from .._details import scan_posed

    sensor = rays.sensor
    pose = sensor.world_pose(platform_pose)
    native_frame: Coordinates = rays.frame if rays.exact else "world"
    details = scan_posed(
        lidar,
        rays.sub_local,
        pose.rotation,
        pose.position,
        sensor.max_range,
        native_frame,
        details=True,
    )
    rotation = pose.rotation.astype(np.float32)
    return PosedDetails(rays, details, pose.position.astype(np.float32), rotation)


def _cast_moving(
    lidar: korvex.Lidar,
    rays: FrameRays,
    motion: MotionModel,
    trajectory: Trajectory,
    start: float,
) -> FrameDetails:
    """The hit details of ``rays``, each fired from the sensor's pose on ``trajectory`` at its own
    firing time (seconds after ``start``)."""
    from .._details import scan_details

    sensor = rays.sensor
    samples = rays.samples
    unique_times, time_index = sensor.firing_times()
    duration = float(unique_times[-1]) if len(unique_times) else 0.0
    rotations, positions = motion.sensor_poses(
        trajectory, sensor.pose, start, duration, unique_times
    )
    origins, sub_world = rays_in_motion(
        rays.sub_local, rotations, positions, np.repeat(time_index, samples)
    )
    details = scan_details(lidar, origins, sub_world, sensor.max_range)
    end_pose = trajectory.pose_at(start + duration) @ sensor.pose
    return MovingDetails(rays, details, origins[::samples], sub_world, end_pose)


@dataclass(frozen=True)
class FrameBlocks:
    """What each beam reports, block by block (see ``Block``): one block of R rows, or
    ``beam.max_returns`` with every return of a beam; ``counts``: the (R,) int64 number of
    returns of each beam (None without a beam model)."""

    details: FrameDetails
    blocks: list[Block]
    counts: np.ndarray | None


def _frame_blocks(details: FrameDetails, context: FrameContext) -> FrameBlocks:
    """The blocks of a frame: its sub-rays' intensities, and with a beam model their returns."""
    rays = details.rays
    realism = rays.realism
    intensity = None
    if realism.intensity is not None:
        if context.reflectivity is None:
            raise SensorFileError(
                "the frame context has no reflectivity table: make it with scan_context(lidar, "
                "sensor) for a sensor with intensity settings"
            )
        hits = details.details
        rho = realism.intensity.reflectivities(hits["label"], hits["object"], context.reflectivity)
        intensity = realism.intensity.intensity(hits["distance"], details.cos_incidence(), rho)

    beam = realism.beam
    if beam is None:
        block = (details.details["distance"], np.arange(rays.beams), intensity, None)
        return FrameBlocks(details, [block], None)
    beams, samples = rays.beams, rays.samples
    _, weights = beam.offsets()
    distance = details.details["distance"].reshape(beams, samples)
    strength = np.broadcast_to(weights.astype(np.float32), (beams, samples))
    if intensity is not None:
        strength = strength * np.nan_to_num(intensity, nan=0.0).reshape(beams, samples)
    returns = beam.group(distance, strength)
    blocks: list[Block] = []
    for number, (rng, power, nearest) in enumerate(beam.pick(returns)):
        # The sub-ray that gives the row its object and label; -1 for none.
        source = np.where(nearest >= 0, np.arange(beams) * samples + np.maximum(nearest, 0), -1)
        blocks.append((rng, source, power, _return_numbers(beam.mode, returns, number)))
    return FrameBlocks(details, blocks, returns.count)


@dataclass(frozen=True)
class FrameRanges:
    """The return of every row, the blocks one after another (N = blocks * R rows).

    ``ranges``: (N,) float32 distance along the beam's axis, with the range noise (NaN: none);
    ``sources``: (N,) int64 sub-ray that gives the row its object and label (-1: none);
    ``intensity``: (N,) float32 (None without the intensity model); ``valid``: (N,) bool, a
    return that is not lost. ``masked``: whether the rows without a valid return are to be made
    misses (with losses, or rows built from the ranges); else they are misses already.
    """

    ranges: np.ndarray
    sources: np.ndarray
    intensity: np.ndarray | None
    valid: np.ndarray
    masked: bool


def _frame_ranges(reported: FrameBlocks) -> FrameRanges:
    """The blocks joined: range noise added, lost returns no longer valid."""
    rays = reported.details.rays
    blocks = reported.blocks
    ranges = _joined([b[0] for b in blocks]).astype(np.float32, copy=False)
    sources = _joined([b[1] for b in blocks])
    valid = ~np.isnan(ranges)
    noisy = _noisy_ranges(ranges, rays)
    if noisy is not ranges:
        # The sensor reports no range beyond its maximum: the cut comes after the noise.
        valid &= noisy <= np.float32(rays.sensor.max_range)
        ranges = noisy
    intensity = None
    if rays.realism.intensity is not None:
        # Every block carries its intensity when the intensity model is on.
        intensity = _joined([b[2] for b in blocks if b[2] is not None])
        intensity = intensity.astype(np.float32, copy=False)
    # Without losses every row that has a range is kept, and the misses are misses already.
    lost = _lost(ranges, intensity, rays)
    if lost is not None:
        valid &= ~lost
    return FrameRanges(ranges, sources, intensity, valid, lost is not None or not rays.exact)


@dataclass(frozen=True)
class FrameRows:
    """The (N, 5) float32 rows of a frame (a miss is a row of five quiet NaNs), the fields they
    carry so far (range, intensity, return numbers) and, when moving or moved, their (N, 3)
    float32 world points (NaN on a miss)."""

    rows: np.ndarray
    fields: dict[str, np.ndarray]
    world_points: np.ndarray | None


def _assemble(reported: FrameBlocks) -> FrameRows:
    """The rows, their fields and world points, from each block's ranges and source sub-rays."""
    ranges = _frame_ranges(reported)
    rows, world_points = _rows(reported, ranges)
    return FrameRows(rows, _return_fields(reported, ranges), world_points)


def _rows(reported: FrameBlocks, joined: FrameRanges) -> tuple[np.ndarray, np.ndarray | None]:
    """The (N, 5) float32 rows and, when moving or moved, their (N, 3) float32 world points: the
    scan's own rows for an exact frame, else points at each row's range along its beam's axis
    with the object and label of its source sub-ray."""
    details = reported.details
    rays = details.rays
    hits = details.details
    count = len(reported.blocks)
    ranges, valid = joined.ranges, joined.valid
    world_points = None
    if rays.exact:
        rows = hits["rows"]
        if isinstance(details, MovingDetails):
            world_points = rows[:, :3].copy()
            if rays.frame == "sensor":
                rows[:, :3] = ranges[:, None] * rays.axis_local
    else:
        r = ranges[:, None]
        origin = details.axis_origin
        origin = origin if origin.ndim == 1 else np.tile(origin, (count, 1))
        world_points = origin + r * _tiled(details.axis_world(), count)
        rows = np.empty((len(ranges), 5), dtype=np.float32)
        rows[:, :3] = r * _tiled(rays.axis_local, count) if rays.frame == "sensor" else world_points
        rows[:, 3] = _take(hits["rows"][:, 3], joined.sources, np.nan)
        rows[:, 4] = _take(hits["rows"][:, 4], joined.sources, np.nan)
    if joined.masked:
        rows[~valid] = MISS_VALUE
        if world_points is not None:
            world_points[~valid] = np.nan
    return rows, world_points


def _return_fields(reported: FrameBlocks, joined: FrameRanges) -> dict[str, np.ndarray]:
    """The fields of the returns: (N,) float32 range and intensity (NaN on a miss row), (N,)
    uint8 return number (0 on a miss row) and number of returns of the beam."""
    realism = reported.details.rays.realism
    valid, masked = joined.valid, joined.masked
    fields: dict[str, np.ndarray] = {}
    if "range" in realism.fields:
        ranges = joined.ranges
        fields["range"] = np.where(valid, ranges, np.float32(np.nan)) if masked else ranges
    intensity = joined.intensity
    if intensity is not None:
        fields["intensity"] = (
            np.where(valid, intensity, np.float32(np.nan)) if masked else intensity
        )
    counts = reported.counts
    if counts is not None:
        # Every block carries its return numbers when the beam gives several joined.
        numbers = np.concatenate([b[3] for b in reported.blocks if b[3] is not None])
        fields["return_number"] = np.where(valid, numbers, 0).astype(np.uint8)
        count = len(reported.blocks)
        fields["num_returns"] = np.tile(np.clip(counts, 1, 255), count).astype(np.uint8)
    return fields


def _noisy_ranges(ranges: np.ndarray, rays: FrameRays) -> np.ndarray:
    """(N,) float32 ``ranges`` with the frame's range noise added (the same array without it)."""
    noise = rays.realism.noise
    if noise is None or rays.range_rng is None:
        return ranges
    offsets = noise.range_offsets(len(ranges), rays.range_rng)
    if offsets is None:
        return ranges
    # Noise cannot put a return behind the sensor.
    return np.maximum(ranges + offsets, np.float32(0.0))


def _lost(ranges: np.ndarray, intensity: np.ndarray | None, rays: FrameRays) -> np.ndarray | None:
    """(N,) bool: the returns lost to dropout, weakness or range; None when none can be lost."""
    noise = rays.realism.noise
    if noise is None or not noise.loses_returns or rays.loss_rng is None:
        return None
    return noise.lost(ranges, intensity, rays.sensor.max_range, rays.loss_rng)


def _instances(reported: FrameBlocks, rows: np.ndarray, table: np.ndarray) -> np.ndarray:
    """(blocks * R,) instance of each row's object in the context's ``table`` (-1 on a miss)."""
    objects = reported.details.details["object"]  # -1 on a miss
    if reported.counts is not None:
        objects = np.concatenate(
            [_take(objects, source, -1) for _, source, _, _ in reported.blocks]
        )
    instance = instances_of(objects, table)
    instance[np.isnan(rows[:, 0])] = -1
    return instance


def _undistorted(world_points: np.ndarray, end: Pose) -> np.ndarray:
    """(N, 3) float32 ``world_points`` in the sensor frame at ``end``, the sensor's pose at the
    last firing time of the sweep."""
    return ((world_points - end.position) @ end.rotation).astype(np.float32)


def sensor_in_world(
    sensor: Sensor, platform_pose: Pose | np.ndarray | None
) -> tuple[np.ndarray, np.ndarray]:
    """The sensor's world rotation (3, 3) and position (3,), float64: the platform pose, then the
    mounting pose (what ``sensor.world_pose`` gives, without building and checking a Pose)."""
    mount = sensor.pose
    if platform_pose is None:
        return mount.rotation, mount.position
    platform = platform_pose if isinstance(platform_pose, Pose) else as_pose(platform_pose)
    return (
        platform.rotation @ mount.rotation,
        platform.rotation @ mount.position + platform.position,
    )


def _sub_rays(
    sensor: Sensor, beam: BeamModel, axis_local: np.ndarray, local: np.ndarray
) -> np.ndarray:
    """The sub-rays of every beam; kept on the sensor while the beams are its own directions.

    A pattern that moves (a rosette) has new directions every frame: those are spread afresh,
    not kept, since a frame's array may live at the address of an earlier frame's.
    """
    if axis_local is not local or local is not sensor.directions():
        return beam.spread(axis_local)
    return sensor.cached(("sub-rays", beam), lambda: beam.spread(local))


def _joined(parts: list[np.ndarray]) -> np.ndarray:
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def _tiled(values: np.ndarray, count: int) -> np.ndarray:
    return np.tile(values, (count, 1)) if count > 1 else values


def _return_numbers(mode: str, returns: Returns, block: int) -> np.ndarray:
    """(R,) 1-based number of the return a block reports for each beam."""
    if mode == "first":
        return np.ones(len(returns.count), dtype=np.int64)
    if mode == "last":
        return np.maximum(returns.count, 1)
    if mode == "strongest":
        power = np.where(np.isnan(returns.range), -1.0, returns.strength)
        return np.argmax(power, axis=1) + 1
    return np.full(len(returns.count), block + 1, dtype=np.int64)


def _sensor_fields(
    sensor: Sensor, realism: Realism, blocks: int, index: int
) -> dict[str, np.ndarray]:
    """The fields that depend only on the ray of frame ``index``: channel, firing time and
    azimuth."""
    fields: dict[str, np.ndarray] = {}
    if not realism.fields:
        return fields
    for name, values in (
        ("ring", sensor.rings),
        ("time", sensor.ray_times),
        ("azimuth", lambda: sensor.frame_azimuths(index)),
    ):
        if name in realism.fields:
            array = values()
            fields[name] = np.tile(array, blocks) if blocks > 1 else array
    return fields


def _take(values: np.ndarray, index: np.ndarray, missing: float) -> np.ndarray:
    result = values[np.maximum(index, 0)]
    return np.where(index >= 0, result, missing)
