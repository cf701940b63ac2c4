"""Relative indices of OBJ faces turned into absolute ones before the mesh loader reads the file.

The OBJ format counts a face's vertices from the first vertex of the file (1, 2, ...) or back up
the file from the face: "When you count up the list from an element, the reference numbers are
negative. A reference number of -1 indicates the vertex immediately above the element." Texture
coordinates (``vt``) and normals (``vn``) are numbered the same way, each in its own list. The
mesh loader counts a negative index back from the end of the whole file instead, which puts a
face of one object on the vertices of another; and it takes an index 0, which the format does
not have, for the first vertex. So every negative index is rewritten to the absolute index it
stands for, and an index 0 or one that counts back past the first element is refused with its
line.

The work is vectorised over the file's bytes and the indices to rewrite; a file without negative
or zero indices is handed on unchanged after one search.
"""

from __future__ import annotations

import re

import numpy as np

from .._errors import SceneFileError

# A face line holding a minus sign, or a number that is 0 (searched in the text after a newline).
_SUSPECT = re.compile(r"\nf[ \t][^\n]*?(?:-|(?<![0-9])0(?![0-9]))")
_NEWLINE, _SPACE, _TAB, _SLASH, _MINUS, _ZERO = 10, 32, 9, 47, 45, 48
# An index has at most this many digits (more counts past any file's first vertex).
_MAX_DIGITS = 12
_BLOCK = 1 << 20  # indices rewritten per block, which bounds the gathers' memory
_WHAT = ("vertex", "texture coordinate", "normal")


def absolute_indices(text: str) -> str:
    """``text`` with each negative face index replaced by the absolute index it stands for.

    Raises SceneFileError naming the line of an index 0 or of one that counts back past the
    first vertex (texture coordinate, normal) defined above it.
    """
    if _SUSPECT.search("\n" + text) is None:
        return text
    data = np.frombuffer(text.encode("utf-8"), dtype=np.uint8)
    # Padding on each side, so that looking a few bytes around a number never leaves the array.
    pad = _MAX_DIGITS + 2
    padded = np.concatenate([np.zeros(pad, np.uint8), data, np.zeros(16, np.uint8)])
    starts, is_face, defined = _lines(data, padded, pad)
    digit = (data >= _ZERO) & (data <= _ZERO + 9)
    before = np.concatenate([[False], digit[:-1] | (data[:-1] == _MINUS)])
    after = np.concatenate([digit[1:], [False]])
    negatives = np.flatnonzero((data == _MINUS) & ~before)
    zeros = np.flatnonzero((data == _ZERO) & ~before & ~after)
    line_of = np.searchsorted(starts, negatives, side="right") - 1
    keep = is_face[line_of]
    negatives, line_of = negatives[keep], line_of[keep]
    zero_lines = np.searchsorted(starts, zeros, side="right") - 1
    zero_lines = zero_lines[is_face[zero_lines]]
    lengths = np.empty(len(negatives), np.int64)
    values = np.empty(len(negatives), np.int64)
    slots = np.empty(len(negatives), np.int64)
    for block in range(0, len(negatives), _BLOCK):
        part = slice(block, block + _BLOCK)
        lengths[part], values[part], slots[part] = _read(padded, negatives[part] + pad)
    # A minus sign without digits (in a comment, say) is no index: left as it is.
    numbers = lengths > 0
    negatives, line_of = negatives[numbers], line_of[numbers]
    lengths, values, slots = lengths[numbers], values[numbers], slots[numbers]
    if np.any(values == 0):
        zero_lines = np.concatenate([zero_lines, line_of[values == 0]])
    if len(zero_lines):
        raise SceneFileError(
            f"line {zero_lines.min() + 1}: a face has an index 0; OBJ indices count from 1, "
            "or back from -1"
        )
    if not len(negatives):
        return text
    available = defined[line_of, slots]
    absolute = available - values + 1
    if np.any(absolute < 1):
        bad = int(np.argmax(absolute < 1))
        raise SceneFileError(
            f"line {line_of[bad] + 1}: index -{values[bad]} counts back past the first "
            f"{_WHAT[slots[bad]]} ({available[bad]} defined above it)"
        )
    return _spliced(data, negatives, lengths + 1, absolute).tobytes().decode("utf-8")


def _lines(data: np.ndarray, padded: np.ndarray, pad: int) -> tuple[np.ndarray, ...]:
    """Where each line starts, whether it is a face, and the vertices, texture coordinates and
    normals defined up to it ((L, 3) counts)."""
    starts = np.concatenate([[0], np.flatnonzero(data == _NEWLINE) + 1])
    first, second, third = (padded[starts + pad + k] for k in range(3))
    is_face = (first == ord("f")) & ((second == _SPACE) | (second == _TAB))
    # The loader reads "v ", "vt " and "vn " lines (a space after the keyword), and so do we.
    kinds = np.stack(
        [
            (first == ord("v")) & (second == _SPACE),
            (first == ord("v")) & (second == ord("t")) & (third == _SPACE),
            (first == ord("v")) & (second == ord("n")) & (third == _SPACE),
        ],
        axis=1,
    )
    return starts, is_face, np.cumsum(kinds, axis=0)


def _read(padded: np.ndarray, minus: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The digit count, value and slot (0 vertex, 1 texture coordinate, 2 normal) of the
    numbers whose minus signs are at ``minus`` in ``padded``; digit by digit, each step over
    all of them."""
    lengths = np.zeros(len(minus), np.int64)
    values = np.zeros(len(minus), np.int64)
    going = np.ones(len(minus), bool)
    for step in range(1, _MAX_DIGITS + 1):
        byte = padded[minus + step]
        going &= (byte >= _ZERO) & (byte <= _ZERO + 9)
        if not going.any():
            break
        values = np.where(going, values * 10 + (byte.astype(np.int64) - _ZERO), values)
        lengths += going
    # v/vt/vn: a number after a blank is a vertex, after "//" a normal; after one slash it is a
    # normal when the number before it follows a slash too, else a texture coordinate.
    previous, before_previous = padded[minus - 1], padded[minus - 2]
    back = minus - 2
    for _ in range(_MAX_DIGITS + 1):
        byte = padded[back]
        inside = ((byte >= _ZERO) & (byte <= _ZERO + 9)) | (byte == _MINUS)
        if not inside.any():
            break
        back -= inside
    slots = np.where(
        previous != _SLASH,
        0,
        np.where((before_previous == _SLASH) | (padded[back] == _SLASH), 2, 1),
    )
    return lengths, values, slots


def _spliced(
    data: np.ndarray, starts: np.ndarray, lengths: np.ndarray, values: np.ndarray
) -> np.ndarray:
    """``data`` with the byte runs at ``starts`` (of ``lengths``) replaced by the decimal digits
    of ``values`` (positive)."""
    # The runs are apart (a blank or a slash between two), so no start or end is there twice.
    removed = np.zeros(len(data) + 1, np.int8)
    removed[starts] = 1
    removed[starts + lengths] = -1
    kept = data[np.cumsum(removed[:-1], dtype=np.int8) == 0]
    digits = np.ones(len(values), np.int64)
    power = 10
    while np.any(values >= power):
        digits += values >= power
        power *= 10
    first = np.cumsum(digits) - digits
    text = np.empty(int(digits.sum()), np.uint8)
    rest = values.copy()
    for place in range(int(digits.max())):
        has = digits > place
        text[(first + digits - 1 - place)[has]] = (rest[has] % 10 + _ZERO).astype(np.uint8)
        rest //= 10
    where = np.repeat(starts - (np.cumsum(lengths) - lengths), digits)
    return np.insert(kept, where, text)
