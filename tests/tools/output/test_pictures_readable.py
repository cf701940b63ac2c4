"""Pictures readable at a glance: cropped to the points, the heading shown, distinct colours, range
in colour."""

import io
import struct
import zlib
from itertools import combinations

import numpy as np
import pytest
from PIL import Image

from korvex_tools import SpinningSensor, bird_eye_view, range_image, scan
from korvex_tools.output.labels import label_colours_u8
from korvex_tools.output.raster import png_bytes, ramp_colours
from support.scenes import wall_scene

LEGEND_WIDTH = 190  # the legend's column on the right of a picture


def read_png(path):
    return np.asarray(Image.open(path).convert("RGB"))


def rows_of(points, labels):
    points = np.asarray(points, dtype=np.float32)
    return np.column_stack(
        [points, np.zeros(len(points)), np.broadcast_to(labels, len(points))]
    ).astype(np.float32)


def test_twenty_labels_get_twenty_clearly_different_colours():
    colours = label_colours_u8(np.arange(20)).astype(np.float64) / 255.0
    closest = min(np.linalg.norm(a - b) for a, b in combinations(colours, 2))
    assert closest > 0.15
    # Labels ten apart got a dark and a light shade of one hue.
    for a, b in ((1, 11), (2, 12)):
        assert np.linalg.norm(colours[a] - colours[b]) > 0.4


def test_the_bird_s_eye_view_is_cropped_to_a_street_and_points_show_as_dots(tmp_path):
    x = np.linspace(0.0, 100.0, 2000)
    points = np.column_stack([x, np.where(np.arange(2000) % 2, 4.0, -4.0), np.zeros(2000)])
    path = tmp_path / "bev.png"
    bird_eye_view(
        path, rows_of(points, 1), {1: "road"}, sensor_position=(50.0, 0.0, 1.8), heading_deg=0.0
    )
    image = read_png(path)
    painted = np.all(image == label_colours_u8(np.array([1]))[0], axis=2)
    rows, columns = np.nonzero(painted)
    # The street is 100 m by 8 m: its picture is wide, not a square around empty space.
    assert (columns.max() - columns.min()) > 6 * (rows.max() - rows.min())
    # Each row of points is a band a few pixels thick, not a hairline.
    thickness = np.bincount(rows)
    assert (thickness > 0).sum() >= 6


@pytest.mark.parametrize(
    "heading, axis, sign", [(0.0, 1, 1), (180.0, 1, -1), (90.0, 0, -1), (270.0, 0, 1)]
)
def test_the_sensor_is_an_arrow_along_its_heading(tmp_path, heading, axis, sign):
    angle = np.linspace(0, 2 * np.pi, 720, endpoint=False)
    ring = np.column_stack([20 * np.cos(angle), 20 * np.sin(angle), np.zeros_like(angle)])
    path = tmp_path / "bev.png"
    bird_eye_view(path, rows_of(ring, 2), {}, sensor_position=(0.0, 0.0, 0.0), heading_deg=heading)
    image = read_png(path)[:, :-LEGEND_WIDTH]
    black = np.argwhere(image.astype(int).sum(axis=2) == 0)
    ring_pixels = np.argwhere(np.all(image == label_colours_u8(np.array([2]))[0], axis=2))
    # The ring is centred on the sensor; the arrow's black body lies forward of it.
    middle = (ring_pixels.min(axis=0) + ring_pixels.max(axis=0)) / 2
    offset = black.mean(axis=0) - middle
    assert sign * offset[axis] > 2


def test_the_range_image_has_a_label_panel_and_a_range_panel_in_colour(tmp_path):
    sensor = SpinningSensor.from_fov(8, (-10.0, 10.0), azimuth_resolution_deg=1.0, max_range=100.0)
    lidar = wall_scene(distance=25.0, class_id=3).make_lidar()
    rows = scan(lidar, sensor)
    path = tmp_path / "range.png"
    range_image(path, rows, sensor, {3: "wall"})
    image = read_png(path).reshape(-1, 3)
    colours = {tuple(c) for c in np.unique(image, axis=0)}
    assert tuple(label_colours_u8(np.array([3]))[0]) in colours
    assert tuple(ramp_colours(np.array([0.25]))[0]) in colours  # 25 m of 100


@pytest.mark.parametrize(
    "shape",
    [(7, 5, 3), (700, 900, 3), (1, 120_000, 3)],
    ids=["small", "large", "one long row"],
)
def test_png_bytes_decode_to_the_same_pixels(shape):
    rng = np.random.default_rng(1)
    pixels = rng.integers(0, 256, shape, dtype=np.uint8)
    pixels[: shape[0] // 2] = 245  # flat colour, as most of a picture is
    data = png_bytes(pixels)
    np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(data))), pixels)
    # One zlib stream whose checksum holds: rows unfiltered, each after its filter byte 0.
    scanlines = np.zeros((shape[0], shape[1] * 3 + 1), np.uint8)
    scanlines[:, 1:] = pixels.reshape(shape[0], -1)
    assert zlib.decompress(_chunk(data, b"IDAT")) == scanlines.tobytes()


def _chunk(png, kind):
    at = 8
    while at < len(png):
        (length,) = struct.unpack(">I", png[at : at + 4])
        if png[at + 4 : at + 8] == kind:
            return png[at + 8 : at + 8 + length]
        at += length + 12
    raise AssertionError(f"no {kind!r} chunk")
