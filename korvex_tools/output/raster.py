"""Pictures of a scan drawn straight into pixels: NumPy for the points, Pillow for the text,
zlib-ng for the PNG's compression.

A frame of 100k points becomes a few array operations instead of one marker per
point, so both pictures of a frame take a few tens of milliseconds.

* ``bird_eye_picture``: the hits seen from above (x right, y up), cropped to
  the points, each point a 3 x 3 pixel dot coloured by label and lit by height
  (the highest point of a pixel wins), the sensor as an arrow along its
  heading, a metre grid and a legend.
* ``range_picture``: the sensor's image grid in two panels, label above and
  range below with its colour bar, azimuth in degrees on the x axis and
  forward (azimuth 0) marked.
"""

from __future__ import annotations

import functools
import math
import os
import struct
import zlib
from collections.abc import Sequence

import numpy as np
from zlib_ng import zlib_ng

BACKGROUND = (245, 245, 245)
INK = (30, 30, 30)
GRID = (215, 215, 215)
MAP_SIDE = 900  # longest side of the bird's-eye map, in pixels
# Pictures are laid out as one 32-bit word per pixel (R, G, B and a fourth byte that is ignored, in
# memory order): filling and copying words is many times faster than rows of three bytes.
_BACKGROUND_WORD = np.array([*BACKGROUND, 255], dtype=np.uint8).view(np.uint32)[0]
# Anchors of a perceptually ordered ramp (dark violet through teal to yellow) for range.
_RAMP = np.array(
    [
        [0x44, 0x01, 0x54],
        [0x3B, 0x52, 0x8B],
        [0x21, 0x91, 0x8C],
        [0x5E, 0xC9, 0x62],
        [0xFD, 0xE7, 0x25],
    ],
    dtype=np.float64,
)

Legend = Sequence[tuple[str, tuple[int, int, int]]]


def ramp_colours(values: np.ndarray) -> np.ndarray:
    """(..., 3) uint8 colours of ``values`` in [0, 1] on the range ramp (clipped outside; NaN as
    0)."""
    values = np.asarray(values, dtype=np.float32)
    words = _ramp_words(values).reshape(-1)
    return words.view(np.uint8).reshape(-1, 4)[:, :3].reshape(*values.shape, 3)


def _ramp_words(values: np.ndarray) -> np.ndarray:
    """Colours of ``values`` on the range ramp as words (see ``_ramp_table``), in their shape."""
    values = np.asarray(values, dtype=np.float32)
    # NaN fails both comparisons of the clip and would stay NaN: it is set to 0 first.
    steps = np.clip(
        np.where(values == values, values, np.float32(0.0)) * np.float32(255.0) + np.float32(0.5),
        0.0,
        255.0,
    )
    return _ramp_table().take(steps.astype(np.uint8))


@functools.cache
def _ramp_table() -> np.ndarray:
    """(256,) uint32: the ramp sampled at 256 even steps, as words of R, G, B, 0 in memory order."""
    scaled = np.linspace(0.0, len(_RAMP) - 1, 256)
    low = np.minimum(scaled.astype(np.int64), len(_RAMP) - 2)
    share = (scaled - low)[:, None]
    colours = np.zeros((256, 4), dtype=np.uint8)
    colours[:, :3] = np.rint(_RAMP[low] * (1.0 - share) + _RAMP[low + 1] * share)
    return colours.view(np.uint32).reshape(-1)


def bird_eye_picture(
    xyz: np.ndarray,
    colours: np.ndarray,
    legend: Legend,
    title: str,
    sensor_xy: Sequence[float] | np.ndarray | None = None,
    heading_deg: float | None = None,
) -> np.ndarray:
    """(H, W, 3) uint8 top view of (N, 3) points with (N, 3) uint8 colours."""
    xyz = np.asarray(xyz, dtype=np.float32).reshape(-1, 3)
    low, high = _extent(xyz[:, :2], sensor_xy)
    scale = MAP_SIDE / max(high[0] - low[0], high[1] - low[1])  # pixels per metre
    width = max(int(math.ceil((high[0] - low[0]) * scale)), 1)
    height = max(int(math.ceil((high[1] - low[1]) * scale)), 1)
    map_pixels = _top_view(xyz, np.asarray(colours, dtype=np.uint8), low, scale, (height, width))
    canvas = _Canvas(map_pixels, title, legend)

    def to_pixel(x: float, y: float) -> tuple[float, float]:
        return (x - low[0]) * scale, height - (y - low[1]) * scale

    step = _tick_step(max(high[0] - low[0], high[1] - low[1]))
    canvas.grid_x([(to_pixel(v, 0)[0], _metres(v)) for v in _ticks(low[0], high[0], step)], "x (m)")
    canvas.grid_y([(to_pixel(0, v)[1], _metres(v)) for v in _ticks(low[1], high[1], step)], "y (m)")
    if sensor_xy is not None:
        canvas.arrow(to_pixel(float(sensor_xy[0]), float(sensor_xy[1])), heading_deg)
    return canvas.pixels()


def range_picture(
    label_image: np.ndarray,
    range_image: np.ndarray,
    max_range: float,
    column_azimuths: np.ndarray,
    legend: Legend,
    title: str,
) -> np.ndarray:
    """(H, W, 3) uint8: label panel (rows x columns x 3 uint8) over the range panel (metres, NaN a
    miss).

    ``column_azimuths`` holds each column's azimuth in degrees (0 is forward).
    """
    rows, columns = range_image.shape
    tall = int(np.clip(round(160 / rows), 1, 8))
    wide = int(np.clip(round(1200 / columns), 1, 4))
    label_image = np.asarray(label_image, dtype=np.uint8)
    labels = _enlarged(_pack(label_image.reshape(-1, 3)).reshape(label_image.shape[:2]), tall, wide)
    shaded = np.where(
        np.isfinite(range_image),
        _ramp_words(np.asarray(range_image, dtype=np.float32) / np.float32(max_range)),
        _BACKGROUND_WORD,
    )
    shaded = _enlarged(shaded, tall, wide)
    gap = np.full((12, labels.shape[1]), _BACKGROUND_WORD, dtype=np.uint32)
    panel = np.concatenate([labels, gap, shaded])
    canvas = _Canvas(panel, title, legend, colour_bar=(labels.shape[0] + len(gap), max_range))
    azimuths = np.asarray(column_azimuths, dtype=np.float64)
    ticks = _azimuth_ticks(azimuths, wide)
    canvas.grid_x(ticks, "azimuth (deg)", lines=False)
    forward = _column_of(azimuths, 0.0)
    if forward is not None:
        canvas.forward_mark((forward + 0.5) * wide)
    canvas.side_text(
        [
            (labels.shape[0] / 2, "label"),
            (labels.shape[0] + len(gap) + shaded.shape[0] / 2, "range"),
        ]
    )
    return canvas.pixels()


def _enlarged(image: np.ndarray, tall: int, wide: int) -> np.ndarray:
    """(rows * tall, columns * wide) words: each pixel of ``image`` as a tall x wide block."""
    # Repeating whole rows is a copy of contiguous memory, far faster than one reshape of a
    # broadcast.
    if wide > 1:
        image = np.repeat(image, wide, axis=1)
    return np.repeat(image, tall, axis=0) if tall > 1 else np.ascontiguousarray(image)


def write_png(path: str | os.PathLike[str], pixels: np.ndarray) -> None:
    """Write (H, W, 3) uint8 pixels as a PNG, complete or not at all."""
    from .._files import atomic_file

    with atomic_file(path) as stream:
        stream.write(png_bytes(pixels))


def png_bytes(pixels: np.ndarray) -> bytes:
    """The PNG file of (H, W, 3) uint8 pixels: 8-bit RGB, no row filter, deflated by zlib-ng.

    Written here rather than through an imaging library, whose adaptive row filters take four
    times as long on these pictures of flat colour, which compress well unfiltered; zlib-ng's
    level 2 is about four times as fast as zlib's fastest level here, and smaller.
    """
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    height, width = pixels.shape[:2]
    scanlines = np.zeros((height, width * 3 + 1), dtype=np.uint8)  # a leading 0: filter "none"
    scanlines[:, 1:] = pixels.reshape(height, width * 3)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"".join(
        [
            b"\x89PNG\r\n\x1a\n",
            _chunk(b"IHDR", header),
            _chunk(b"IDAT", zlib_ng.compress(scanlines.data, 2)),
            _chunk(b"IEND", b""),
        ]
    )


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _extent(
    xy: np.ndarray, sensor_xy: Sequence[float] | np.ndarray | None
) -> tuple[np.ndarray, np.ndarray]:
    """Lowest and highest corner of the map: the points (a stray few left out) and the sensor."""
    corners = [np.asarray(sensor_xy, dtype=np.float64)[:2]] if sensor_xy is not None else []
    if len(xy):
        # Every 8th point tells the extent as well and sorts in an eighth of the time.
        corners += list(np.quantile(xy[::8] if len(xy) > 8000 else xy, [0.001, 0.999], axis=0))
    if not corners:
        return np.array([-1.0, -1.0]), np.array([1.0, 1.0])
    low, high = np.min(corners, axis=0), np.max(corners, axis=0)
    margin = np.maximum((high - low) * 0.03, 1.0)
    return low - margin, high + margin


def _top_view(
    xyz: np.ndarray, colours: np.ndarray, low: np.ndarray, scale: float, shape: tuple[int, int]
) -> np.ndarray:
    """(height, width) words: the points as lit dots on the background."""
    height, width = shape
    column = np.floor((xyz[:, 0] - np.float32(low[0])) * np.float32(scale)).astype(np.int64)
    row = (
        height - 1 - np.floor((xyz[:, 1] - np.float32(low[1])) * np.float32(scale)).astype(np.int64)
    )
    inside = np.flatnonzero((column >= 0) & (column < width) & (row >= 0) & (row < height))
    column, row = column.take(inside), row.take(inside)
    z, colours = xyz[:, 2].take(inside), colours.take(inside, axis=0)
    # Pixels as words on a canvas with a one-pixel border, so that no dot needs clipping.
    padded = np.full((height + 2, width + 2), _BACKGROUND_WORD, dtype=np.uint32)
    if len(z):
        # Lit by height: the lowest points at 75 % brightness, the highest at full.
        # Each point is a 3 x 3 dot. Dots are painted from the lowest point up and every point's
        # own pixel after all the rims, so the highest point of a pixel shows and no rim hides a
        # point.
        order = _height_order(z)
        z_low, z_high = z[order[len(z) // 100]], z[order[len(z) * 99 // 100]]
        spread = z_high - z_low
        light = (
            0.75 + 0.25 * np.clip((z - z_low) / spread, 0.0, 1.0)
            if spread > 0.05
            else np.ones_like(z)
        )
        lit = _pack(colours * light[:, None].astype(np.float32))
        centre, lit = ((row + 1) * (width + 2) + column + 1)[order], lit[order]
        flat = padded.reshape(-1)
        for dy, dx in (
            (-1, -1),
            (-1, 0),
            (-1, 1),
            (0, -1),
            (0, 1),
            (1, -1),
            (1, 0),
            (1, 1),
            (0, 0),
        ):
            flat[centre + dy * (width + 2) + dx] = lit
    return padded[1:-1, 1:-1]


def _height_order(z: np.ndarray) -> np.ndarray:
    """Indices of ``z`` from the lowest to the highest, heights within 1/65535 of their spread
    taken as equal (in the order given): a stable sort of 16-bit keys is a radix sort, many
    times faster than sorting the floats, and no picture tells the difference."""
    low, high = float(z.min()), float(z.max())
    if not high > low:
        return np.arange(len(z))
    keys = ((z - np.float32(low)) * np.float32(65535.0 / (high - low))).astype(np.uint16)
    return np.argsort(keys, kind="stable")


def _pack(colours: np.ndarray) -> np.ndarray:
    """(N,) uint32 words of (N, 3) colours in [0, 255] with alpha 255."""
    words = np.full((len(colours), 4), 255, dtype=np.uint8)
    # Cast first (truncating, as assigning would): a cast into every fourth byte is slow.
    words[:, :3] = colours if colours.dtype == np.uint8 else colours.astype(np.uint8)
    return words.view(np.uint32).reshape(-1)


def _tick_step(span: float) -> float:
    raw = span / 6.0
    power = 10.0 ** math.floor(math.log10(raw))
    return next(m * power for m in (1, 2, 5, 10) if m * power >= raw)


def _ticks(low: float, high: float, step: float) -> list[float]:
    first = math.ceil(low / step) * step
    return [first + i * step for i in range(int((high - first) // step) + 1)]


def _metres(value: float) -> str:
    return f"{value:.0f}" if abs(value - round(value)) < 1e-9 else f"{value:g}"


def _azimuth_ticks(azimuths: np.ndarray, wide: int) -> list[tuple[float, str]]:
    span = float(np.ptp(azimuths)) if len(azimuths) > 1 else 0.0
    step = 45.0 if span > 180 else (30.0 if span > 90 else (10.0 if span > 30 else 5.0))
    ticks = []
    for value in np.arange(math.floor(azimuths.min() / step) * step, azimuths.max() + step, step):
        column = _column_of(azimuths, float(value))
        if column is not None:
            ticks.append(((column + 0.5) * wide, f"{value:.0f}"))
    return ticks


def _column_of(azimuths: np.ndarray, value: float) -> float | None:
    """Fractional column at which the azimuths (monotonic, either way) reach ``value``, or None."""
    if len(azimuths) == 0 or not azimuths.min() <= value <= azimuths.max():
        return None
    increasing = azimuths if azimuths[-1] >= azimuths[0] else azimuths[::-1]
    position = float(np.interp(value, increasing, np.arange(len(azimuths), dtype=np.float64)))
    return position if azimuths[-1] >= azimuths[0] else len(azimuths) - 1 - position


class _Canvas:
    """A plot panel ((H, W) words) with a frame, title, axis ticks, legend and an optional colour
    bar, drawn by Pillow."""

    LEFT, TOP, BOTTOM, RIGHT = 64, 34, 46, 190

    def __init__(
        self,
        panel: np.ndarray,
        title: str,
        legend: Legend,
        colour_bar: tuple[int, float] | None = None,
    ):
        from PIL import Image, ImageDraw

        self.height, self.width = panel.shape
        legend_height = self.TOP + 18 * len(legend) + 20
        right = self.RIGHT + (70 if colour_bar else 0)
        size = (
            self.LEFT + self.width + right,
            max(self.TOP + self.height + self.BOTTOM, legend_height),
        )
        # Laid out in NumPy as words and handed over once: one fill and one copy of the picture.
        words = np.full((size[1], size[0]), _BACKGROUND_WORD, dtype=np.uint32)
        words[self.TOP : self.TOP + self.height, self.LEFT : self.LEFT + self.width] = panel
        self.image = Image.frombytes("RGB", size, words, "raw", "RGBX")
        self.draw = ImageDraw.Draw(self.image)
        self.draw.rectangle(
            (self.LEFT - 1, self.TOP - 1, self.LEFT + self.width, self.TOP + self.height),
            outline=INK,
        )
        self._text((self.LEFT, 8), title, 15)
        if colour_bar is not None:
            self._colour_bar(*colour_bar)
        self._legend(legend, self.LEFT + self.width + (80 if colour_bar else 12))

    def grid_x(self, ticks: list[tuple[float, str]], name: str, lines: bool = True) -> None:
        bottom = self.TOP + self.height
        for x, text in ticks:
            x = self.LEFT + x
            if lines:
                self.draw.line((x, self.TOP, x, bottom - 1), fill=GRID)
            self.draw.line((x, bottom, x, bottom + 4), fill=INK)
            self._centred((x, bottom + 6), text)
        self._centred((self.LEFT + self.width / 2, bottom + 24), name)

    def grid_y(self, ticks: list[tuple[float, str]], name: str) -> None:
        for y, text in ticks:
            y = self.TOP + y
            self.draw.line((self.LEFT, y, self.LEFT + self.width - 1, y), fill=GRID)
            self.draw.line((self.LEFT - 5, y, self.LEFT - 1, y), fill=INK)
            right = _text_mask(text, 13).size[0]
            self._text((self.LEFT - 8 - right, y - 7), text)
        self._text((4, self.TOP - 18), name)

    def side_text(self, labels: list[tuple[float, str]]) -> None:
        for y, text in labels:
            self._text((4, self.TOP + y - 7), text)

    def arrow(self, tip_base: tuple[float, float], heading_deg: float | None) -> None:
        """The sensor: a dark arrow of 26 px along the heading (a ring when the heading is
        unknown)."""
        x, y = self.LEFT + tip_base[0], self.TOP + tip_base[1]
        if heading_deg is None:
            self.draw.ellipse((x - 7, y - 7, x + 7, y + 7), outline=(0, 0, 0), width=3)
            return
        angle = math.radians(heading_deg)
        ux, uy = math.cos(angle), -math.sin(angle)  # the picture's y axis points down
        tip = (x + 18 * ux, y + 18 * uy)
        back = (x - 8 * ux, y - 8 * uy)
        left = (back[0] - 9 * uy, back[1] + 9 * ux)
        right = (back[0] + 9 * uy, back[1] - 9 * ux)
        self.draw.polygon([tip, left, (x, y), right], fill=(0, 0, 0), outline=(255, 255, 255))

    def forward_mark(self, x: float) -> None:
        x = self.LEFT + x
        self.draw.line((x, self.TOP, x, self.TOP + self.height - 1), fill=(0, 0, 0), width=1)
        self.draw.polygon(
            [(x - 6, self.TOP - 9), (x + 6, self.TOP - 9), (x, self.TOP - 1)], fill=(0, 0, 0)
        )
        self._text((x + 8, self.TOP - 16), "forward")

    def pixels(self) -> np.ndarray:
        return np.asarray(self.image)

    def _legend(self, legend: Legend, left: float) -> None:
        y = self.TOP
        for text, colour in legend:
            self.draw.rectangle(
                (left, y + 2, left + 12, y + 14), fill=tuple(int(c) for c in colour), outline=INK
            )
            self._text((left + 18, y), text)
            y += 18

    def _colour_bar(self, top: int, max_range: float) -> None:
        left = self.LEFT + self.width + 14
        height = self.height - top
        ramp = ramp_colours(np.linspace(1.0, 0.0, max(height, 1)))[:, None, :].repeat(14, axis=1)
        from PIL import Image

        self.image.paste(Image.fromarray(np.ascontiguousarray(ramp), "RGB"), (left, self.TOP + top))
        self.draw.rectangle(
            (left - 1, self.TOP + top - 1, left + 14, self.TOP + self.height), outline=INK
        )
        step = _tick_step(max_range)
        for value in _ticks(0.0, max_range, step):
            y = self.TOP + top + height - 1 - value / max_range * (height - 1)
            self.draw.line((left + 14, y, left + 18, y), fill=INK)
            self._text((left + 21, y - 7), _metres(value))
        self._text((left - 2, self.TOP + top - 16), "m")

    def _centred(self, at: tuple[float, float], text: str) -> None:
        self._text((at[0] - _text_mask(text, 13).size[0] / 2, at[1]), text)

    def _text(self, at: tuple[float, float], text: str, size: int = 13) -> None:
        mask = _text_mask(text, size)
        self.image.paste(INK, (int(round(at[0])), int(round(at[1]))), mask)


@functools.lru_cache(maxsize=512)
def _text_mask(text: str, size: int):  # type: ignore[no-untyped-def]
    """A text drawn once as a greyscale mask: the same tick labels come back in every picture."""
    from PIL import Image, ImageDraw

    font = _font(size)
    _, _, right, bottom = font.getbbox(text)
    mask = Image.new("L", (max(int(right), 1), max(int(bottom), 1)), 0)
    ImageDraw.Draw(mask).text((0, 0), text, fill=255, font=font)
    return mask


@functools.lru_cache(maxsize=8)
def _font(size: int):  # type: ignore[no-untyped-def]
    from PIL import ImageFont

    try:
        return ImageFont.load_default(size)
    except (TypeError, OSError):  # Pillow without FreeType: its small bitmap font
        return ImageFont.load_default()
