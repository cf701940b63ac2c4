"""PNG pictures of a scan, drawn with matplotlib's Agg canvas (no window, no pyplot state).

Both pictures colour points by label and carry a legend of the labels present,
named through ``labels.label_names``.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .._files import atomic_file
from ..sensing.results import check_rows, hit_mask, hit_points
from ..sensing.sensors import Sensor
from .labels import label_colours, name_of

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure


def bird_eye_view(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    names: Mapping[int, str],
    sensor_position: npt.ArrayLike | None = None,
    title: str = "",
) -> None:
    """Top view (x right, y up) of the hits of (R, 5) rows; misses are left out."""
    points = hit_points(rows)
    figure = _figure((8.0, 8.0))
    axes = figure.add_subplot()
    axes.scatter(
        points.xyz[:, 0], points.xyz[:, 1], s=0.4, c=label_colours(points.label), linewidths=0
    )
    if sensor_position is not None:
        x, y = np.asarray(sensor_position, dtype=np.float64)[:2]
        axes.plot([x], [y], marker="^", color="black", markersize=8)
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title(title or f"bird's-eye view, {len(points)} points")
    _legend(axes, points.label, names)
    _save(figure, path)


def range_image(
    path: str | os.PathLike[str],
    rows: np.ndarray,
    sensor: Sensor,
    names: Mapping[int, str],
    sensor_position: npt.ArrayLike | None = None,
    title: str = "",
) -> None:
    """The sensor's image grid: colour by label, darker with range; a miss is black.

    ``sensor_position`` is where the rays started, for rows in the world
    frame; leave it None for rows in the sensor frame.
    """
    rows = check_rows(rows)
    hits = hit_mask(rows)
    origin = (
        np.zeros(3) if sensor_position is None else np.asarray(sensor_position, dtype=np.float64)
    )
    distance = np.linalg.norm(rows[:, :3] - origin, axis=1)
    labels = np.where(hits, np.nan_to_num(rows[:, 4], nan=-1.0), -1.0).astype(np.int64)
    shade = 1.0 - 0.7 * np.clip(np.nan_to_num(distance, nan=0.0) / sensor.max_range, 0.0, 1.0)
    pixels = label_colours(labels) * shade[:, None]
    pixels[~hits] = 0.0
    image = sensor.to_image(pixels)
    rows_count, columns = image.shape[:2]
    width = float(np.clip(columns / 100.0, 6.0, 20.0))
    figure = _figure((width, max(2.5, width * rows_count / columns * 2.0 + 1.5)))
    axes = figure.add_subplot()
    axes.imshow(image, aspect="auto", interpolation="nearest")
    axes.set_xlabel("column")
    axes.set_ylabel("channel (top = highest)")
    axes.set_title(title or f"range image, {int(hits.sum())} of {len(rows)} rays hit")
    _legend(axes, labels[hits], names)
    _save(figure, path)


def _figure(size: tuple[float, float]) -> Figure:
    # matplotlib takes a good part of a second to import: only pictures pay for it.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=size, dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    return figure


def _legend(axes: Axes, labels: np.ndarray, names: Mapping[int, str]) -> None:
    from matplotlib.patches import Patch

    present = np.unique(np.asarray(labels, dtype=np.int64))
    if len(present) == 0:
        return
    colours = label_colours(present)
    handles: list[Any] = [
        Patch(color=colour, label=f"{label}: {name_of(label, names)}")
        for label, colour in zip(present, colours)
    ]
    axes.legend(
        handles=handles,
        loc="upper left",
        bbox_to_anchor=(1.01, 1.0),
        fontsize="small",
        frameon=False,
    )


def _save(figure: Figure, path: str | os.PathLike[str]) -> None:
    with atomic_file(path) as stream:
        figure.savefig(stream, format="png")
