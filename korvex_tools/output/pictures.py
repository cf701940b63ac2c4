"""PNG pictures of a scan: a bird's-eye view and a range image, readable at a glance.

Both colour points by label (twenty distinct colours) with a legend of the
labels present, named through ``labels.label_names``. They are rastered with
NumPy (``raster``): the two pictures of a 128k-ray frame take a few tens of
milliseconds.
"""

from __future__ import annotations

import os
from collections.abc import Mapping

import numpy as np
import numpy.typing as npt

from ..sensing.results import check_rows, hit_mask
from ..sensing.sensors import Sensor
from . import raster
from .labels import label_colours_u8, name_of


def bird_eye_view(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    names: Mapping[int, str],
    sensor_position: npt.ArrayLike | None = None,
    title: str = "",
    heading_deg: float | None = None,
) -> None:
    """Top view (x right, y up) of the hits of (R, 5) rows, cropped to them; misses are left out.

    The sensor at ``sensor_position`` is drawn as an arrow along ``heading_deg``
    (degrees from +x towards +y), or as a ring when the heading is not given.
    """
    rows = check_rows(rows)
    hits = hit_mask(rows)
    labels = rows[hits, 4].astype(np.int32)
    position = (
        None if sensor_position is None else np.asarray(sensor_position, dtype=np.float64)[:2]
    )
    pixels = raster.bird_eye_picture(
        rows[hits, :3],
        label_colours_u8(labels),
        _legend(labels, names),
        title or f"bird's-eye view, {int(hits.sum())} points",
        position,
        heading_deg,
    )
    raster.write_png(path, pixels)


def range_image(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    sensor: Sensor,
    names: Mapping[int, str],
    sensor_position: npt.ArrayLike | None = None,
    title: str = "",
) -> None:
    """The sensor's image grid in two panels: label above, range below with its colour bar.

    The x axis is the azimuth in degrees, forward (0) marked. ``sensor_position``
    is where the rays started, for rows in the world frame; leave it None for
    rows in the sensor frame. A miss is left blank.
    """
    rows = check_rows(rows)
    hits = hit_mask(rows)
    if len(rows) != sensor.rays_per_frame:
        sensor.to_image(rows)  # raises the error naming both counts
    origin = (
        np.zeros(3, np.float32)
        if sensor_position is None
        else np.asarray(sensor_position, dtype=np.float32)
    )
    index = sensor.image_index()
    # take() gathers whole rows: several times faster than indexing with a 2-D index array.
    grid = rows.take(index, axis=0)  # (channels, columns, 5)
    grid_hits = hits.take(index)
    dx, dy, dz = (grid[:, :, axis] - origin[axis] for axis in range(3))
    distance = np.sqrt(dx * dx + dy * dy + dz * dz)
    labels = np.where(grid_hits, np.nan_to_num(grid[:, :, 4], nan=-1.0), -1.0).astype(np.int32)
    colours = label_colours_u8(labels)
    np.copyto(colours, np.array(raster.BACKGROUND, np.uint8), where=~grid_hits[..., None])
    azimuths = sensor.angles()[0][index[0]]
    pixels = raster.range_picture(
        colours,
        distance,
        sensor.max_range,
        azimuths,
        _legend(labels[grid_hits], names),
        title or f"range image, {int(hits.sum())} of {len(rows)} rays hit",
    )
    raster.write_png(path, pixels)


def _legend(labels: np.ndarray, names: Mapping[int, str]) -> list[tuple[str, tuple[int, int, int]]]:
    labels = np.asarray(labels, dtype=np.int64)
    if len(labels) and labels.min() >= -1 and labels.max() < 65536:
        present = np.flatnonzero(np.bincount(labels + 1)) - 1  # much faster than a sort
    else:
        present = np.unique(labels)
    colours = label_colours_u8(present)
    legend: list[tuple[str, tuple[int, int, int]]] = []
    for label, (red, green, blue) in zip(present.tolist(), colours.tolist(), strict=True):
        legend.append((f"{label}: {name_of(label, names)}", (red, green, blue)))
    return legend
