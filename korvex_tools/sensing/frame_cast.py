"""Casting one frame of a sensor with its realism settings: the rays (jittered, spread over the
beam, fired along the trajectory), the hit details, and the rows and per-point fields they give.

With every setting off a frame is one posed scan from the sensor's cached directions: nothing is
computed or copied but the rows themselves.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

from .._errors import ToolsError
from ..geometry.poses import Pose, as_pose
from .instances import instance_table, instances_of
from .motion import rays_in_motion
from .realism import Realism
from .results import MISS_VALUE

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
    rows: np.ndarray
    fields: dict[str, np.ndarray]
    undistorted: np.ndarray | None = None


def frame_context(lidar: Any, realism: Realism, scene: Any = None) -> FrameContext:
    """The tables a sensor's frames need from the Lidar and, for instances, the scene."""
    if realism.intensity is None and "instance" not in realism.fields:
        return FrameContext()
    reflectivity = None
    if realism.intensity is not None:
        names: dict[int, str] = {}
        if any(isinstance(k, str) for k in realism.intensity.reflectivity):
            names.update(lidar.get_class_map())
            if scene is not None:
                names.update(scene.class_names)
        reflectivity = realism.intensity.label_table(names)
    instances = None
    if "instance" in realism.fields:
        if scene is None:
            raise ToolsError("the `instance` field needs the scene: pass scene=")
        instances = instance_table(scene.semantics, scene.rules)
    return FrameContext(reflectivity, instances)


def cast_frame(
    lidar: Any,
    sensor: Any,
    context: FrameContext,
    platform_pose: Any = None,
    frame: Coordinates = "world",
    index: int = 0,
    start: float = 0.0,
    trajectory: Any = None,
) -> CastFrame:
    """The rows and fields of frame ``index`` (starting at ``start`` seconds) of ``sensor``."""
    from .._details import scan_details, scan_posed

    realism: Realism = sensor.realism
    local = sensor.frame_directions(index)
    needs_details = (
        realism.intensity is not None
        or realism.noise is not None
        or realism.beam is not None
        or (realism.motion is not None and trajectory is not None)
        or "range" in realism.fields
        or "instance" in realism.fields
    )
    if not needs_details:
        rotation, position = sensor_in_world(sensor, platform_pose)
        rows = scan_posed(lidar, local, rotation, position, sensor.max_range, frame)
        return CastFrame(rows, _sensor_fields(sensor, realism, 1, index))

    noise = realism.noise
    range_rng: np.random.Generator | None = None
    loss_rng: np.random.Generator | None = None
    axis_local = local
    if noise is not None:
        jitter_rng, range_rng, loss_rng = noise.generators(index)
        axis_local = noise.jitter(local, jitter_rng)
    beam = realism.beam
    samples = beam.samples if beam is not None else 1
    sub_local = _sub_rays(sensor, beam, axis_local, local) if beam is not None else axis_local
    beams = len(local)
    # Rows come straight from the scan unless the beam or range noise moves their points.
    exact = beam is None and (noise is None or noise.range_sigma == 0.0)

    motion = realism.motion if trajectory is not None else None
    moving = motion is not None
    duration = 0.0
    if motion is not None:
        unique_times, time_index = sensor.firing_times()
        duration = float(unique_times[-1]) if len(unique_times) else 0.0
        rotations, positions = motion.sensor_poses(
            trajectory, sensor.pose, start, duration, unique_times
        )
        origins, sub_world = rays_in_motion(
            sub_local, rotations, positions, np.repeat(time_index, samples)
        )
        details = scan_details(lidar, origins, sub_world, sensor.max_range)
        axis_origin = origins[::samples]

        def axis_world() -> np.ndarray:
            return sub_world[::samples]
    else:
        pose = sensor.world_pose(platform_pose)
        native_frame: Coordinates = frame if exact else "world"
        details = scan_posed(
            lidar,
            sub_local,
            pose.rotation,
            pose.position,
            sensor.max_range,
            native_frame,
            details=True,
        )
        rotation = pose.rotation.astype(np.float32)
        axis_origin = pose.position.astype(np.float32)

        def axis_world() -> np.ndarray:
            return axis_local @ rotation.T

    intensity = None
    if realism.intensity is not None:
        if context.reflectivity is None:
            raise ToolsError(
                "the frame context has no reflectivity table: make it with scan_context(lidar, "
                "sensor) for a sensor with intensity settings"
            )
        # The incidence angle is the same in either frame: turn the normals, not the rays.
        normals = details["normal"] if moving else details["normal"] @ rotation
        cos_incidence = -np.einsum("ij,ij->i", normals, sub_world if moving else sub_local)
        rho = realism.intensity.reflectivities(
            details["label"], details["object"], context.reflectivity
        )
        intensity = realism.intensity.intensity(details["distance"], cos_incidence, rho)

    blocks: list[Block]
    if beam is None:
        blocks = [(details["distance"], np.arange(beams), intensity, None)]
        counts = None
    else:
        _, weights = beam.offsets()
        distance = details["distance"].reshape(beams, samples)
        strength = np.broadcast_to(weights.astype(np.float32), (beams, samples))
        if intensity is not None:
            strength = strength * np.nan_to_num(intensity, nan=0.0).reshape(beams, samples)
        returns = beam.group(distance, strength)
        counts = returns.count
        blocks = []
        for number, (rng, power, nearest) in enumerate(beam.pick(returns)):
            # The sub-ray that gives the row its object and label; -1 for none.
            source = np.where(nearest >= 0, np.arange(beams) * samples + np.maximum(nearest, 0), -1)
            blocks.append((rng, source, power, _return_numbers(beam.mode, returns, number)))
    rows, fields, world_points = _assemble(
        details,
        blocks,
        counts,
        axis_local,
        axis_origin,
        axis_world,
        frame,
        exact,
        moving,
        noise,
        range_rng,
        loss_rng,
        sensor.max_range,
        realism,
    )
    fields.update(_sensor_fields(sensor, realism, len(blocks), index))
    if context.instances is not None:
        if beam is None:
            objects = details["object"]  # -1 on a miss
        else:
            objects = np.concatenate(
                [_take(details["object"], source, -1) for _, source, _, _ in blocks]
            )
        instance = instances_of(objects, context.instances)
        instance[np.isnan(rows[:, 0])] = -1
        fields["instance"] = instance
    undistorted = None
    if moving:
        # The end of the sweep: the last firing time.
        end = trajectory.pose_at(start + duration) @ sensor.pose
        undistorted = ((world_points - end.position) @ end.rotation).astype(np.float32)
    ordered = {name: fields[name] for name in realism.produced_fields()}
    return CastFrame(rows, ordered, undistorted)


def sensor_in_world(sensor: Any, platform_pose: Any) -> tuple[np.ndarray, np.ndarray]:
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


def _sub_rays(sensor: Any, beam: Any, axis_local: np.ndarray, local: np.ndarray) -> np.ndarray:
    """The sub-rays of every beam; kept on the sensor while the beams are its own directions.

    A pattern that moves (a rosette) has new directions every frame: those are spread afresh,
    not kept, since a frame's array may live at the address of an earlier frame's.
    """
    if axis_local is not local or local is not sensor.directions():
        return beam.spread(axis_local)
    return sensor.cached(("sub-rays", beam), lambda: beam.spread(local))


def _assemble(
    details: Mapping[str, np.ndarray],
    blocks: list[Block],
    counts: np.ndarray | None,
    axis_local: np.ndarray,
    axis_origin: np.ndarray,
    axis_world: Callable[[], np.ndarray],
    frame: Coordinates,
    exact: bool,
    moving: bool,
    noise: Any,
    range_rng: Any,
    loss_rng: Any,
    max_range: float,
    realism: Realism,
) -> tuple[np.ndarray, dict[str, np.ndarray], np.ndarray | None]:
    """The (blocks * R, 5) rows, their fields and (when moving or moved) their world points, from
    each block's ranges and source sub-rays. ``axis_world()`` gives each beam's (R, 3) world
    axis."""
    ranges = _joined([b[0] for b in blocks]).astype(np.float32, copy=False)
    sources = _joined([b[1] for b in blocks])
    valid = ~np.isnan(ranges)
    offsets = noise.range_offsets(len(ranges), range_rng) if noise is not None else None
    if offsets is not None:
        # Noise cannot put a return behind the sensor, and the sensor reports no range beyond
        # its maximum: the cut comes after the noise.
        ranges = np.maximum(ranges + offsets, np.float32(0.0))
        valid &= ranges <= np.float32(max_range)
    intensity = None
    if realism.intensity is not None:
        # Every block carries its intensity when the intensity model is on.
        intensity = _joined([b[2] for b in blocks if b[2] is not None])
        intensity = intensity.astype(np.float32, copy=False)
    # Without losses every row that has a range is kept, and the misses are misses already.
    losing = noise is not None and noise.loses_returns
    if losing:
        valid &= ~noise.lost(ranges, intensity, max_range, loss_rng)

    count = len(blocks)
    world_points = None
    if exact:
        rows = details["rows"]
        if moving:
            world_points = rows[:, :3].copy()
            if frame == "sensor":
                rows[:, :3] = ranges[:, None] * axis_local
    else:
        r = ranges[:, None]
        origin = axis_origin if axis_origin.ndim == 1 else np.tile(axis_origin, (count, 1))
        world_points = origin + r * _tiled(axis_world(), count)
        rows = np.empty((len(ranges), 5), dtype=np.float32)
        rows[:, :3] = r * _tiled(axis_local, count) if frame == "sensor" else world_points
        rows[:, 3] = _take(details["rows"][:, 3], sources, np.nan)
        rows[:, 4] = _take(details["rows"][:, 4], sources, np.nan)
        losing = True
    if losing:
        rows[~valid] = MISS_VALUE
        if world_points is not None:
            world_points[~valid] = np.nan
    fields: dict[str, np.ndarray] = {}
    if "range" in realism.fields:
        fields["range"] = np.where(valid, ranges, np.float32(np.nan)) if losing else ranges
    if intensity is not None:
        fields["intensity"] = (
            np.where(valid, intensity, np.float32(np.nan)) if losing else intensity
        )
    if counts is not None:
        # Every block carries its return numbers when the beam gives several returns.
        numbers = np.concatenate([b[3] for b in blocks if b[3] is not None])
        fields["return_number"] = np.where(valid, numbers, 0).astype(np.uint8)
        fields["num_returns"] = np.tile(np.clip(counts, 1, 255), count).astype(np.uint8)
    return rows, fields, world_points


def _joined(parts: list[np.ndarray]) -> np.ndarray:
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def _tiled(values: np.ndarray, count: int) -> np.ndarray:
    return np.tile(values, (count, 1)) if count > 1 else values


def _return_numbers(mode: str, returns: Any, block: int) -> np.ndarray:
    """(R,) 1-based number of the return a block reports for each beam."""
    if mode == "first":
        return np.ones(len(returns.count), dtype=np.int64)
    if mode == "last":
        return np.maximum(returns.count, 1)
    if mode == "strongest":
        power = np.where(np.isnan(returns.range), -1.0, returns.strength)
        return np.argmax(power, axis=1) + 1
    return np.full(len(returns.count), block + 1, dtype=np.int64)


def _sensor_fields(sensor: Any, realism: Realism, blocks: int, index: int) -> dict[str, np.ndarray]:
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
