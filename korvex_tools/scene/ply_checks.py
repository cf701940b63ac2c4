"""Damage in a PLY file that the mesh loader reads past: rows missing from a text file, and face
indices that name no vertex.

The header announces how many rows each element has ("element face 2"), and a text file holds
one row per line: a file cut short has fewer lines, or a last line with fewer numbers than its
row needs; the loader keeps the rows that are left. A face index is a position in the vertex
list, 0 to count - 1; the loader takes -1 for the last vertex, as NumPy does, and fails on one
past the last with an IndexError that names no face.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import SceneFileError

_END_HEADER = b"end_header"
_HEADER_LIMIT = 1 << 20  # bytes read to find the header (comments and all)


@dataclass
class _Element:
    name: str
    count: int
    lists: list[bool]  # for each property: whether it is a list (a count, then that many values)


def check_ply_rows(path: Path) -> None:
    """Refuse a text PLY file whose rows end before its header's counts do."""
    with open(path, "rb") as stream:
        start = stream.read(_HEADER_LIMIT)
    end = start.find(_END_HEADER)
    if end < 0:
        return  # no header: the loader says what is wrong
    header = start[:end].decode("ascii", errors="replace").splitlines()
    if not any(line.split()[:2] == ["format", "ascii"] for line in header):
        return  # a binary file cut short is refused by the loader
    data = path.read_bytes()
    elements = _elements(header)
    body = data[data.find(b"\n", end) + 1 :] if data.find(b"\n", end) >= 0 else b""
    lines = body.count(b"\n") + (1 if body and not body.endswith(b"\n") else 0)
    expected = sum(element.count for element in elements)
    last = body.rstrip(b"\r\n").rsplit(b"\n", 1)[-1].split()
    if lines >= expected:
        # Every row has its line; the last one may still be cut in the middle.
        if expected and lines == expected:
            element, row = _element_of(elements, expected - 1)
            _check_row(last, element, row)
        return
    element, row = _element_of(elements, max(lines - 1, 0)) if lines else (elements[0], 0)
    if lines:
        _check_row(last, element, row)
        present = row + 1
    else:
        present = 0
    raise SceneFileError(
        f"the text PLY file is cut short: element `{element.name}` has {present:,} of its "
        f"{element.count:,} rows"
    )


def check_ply_faces(raw: Any) -> None:
    """Refuse face indices outside the vertex list of a PLY file the loader has read (``raw``:
    its elements, as the loader keeps them in the mesh's metadata)."""
    if not isinstance(raw, dict) or "face" not in raw or "vertex" not in raw:
        return
    vertices = int(raw["vertex"].get("length", 0))
    faces, per_face = _face_indices(raw["face"].get("data"))
    if faces is None or not len(faces):
        return
    outside = (faces < 0) | (faces >= vertices)
    if not outside.any():
        return
    first = int(np.argmax(outside))
    face = int(np.searchsorted(per_face, first, side="right"))
    raise SceneFileError(
        f"face {face:,} refers to vertex {int(faces[first]):,}, but the file's {vertices:,} "
        f"vertices are numbered 0 to {vertices - 1:,}"
    )


def explain_ply_failure(path: Path) -> None:
    """Raise the face-index error of a PLY file the loader failed on, when it has one (the
    loader fails on an index past the last vertex before ``check_ply_faces`` can see it)."""
    from .trimesh_import import import_trimesh

    trimesh = import_trimesh()
    try:
        with open(path, "rb") as stream:
            elements = trimesh.exchange.ply.load_ply(stream)
    except Exception:  # its own fault, which the loader's error already names
        return
    check_ply_faces(elements.get("metadata", {}).get("_ply_raw"))


def _elements(header: list[str]) -> list[_Element]:
    elements: list[_Element] = []
    for line in header:
        words = line.split()
        if words[:1] == ["element"] and len(words) == 3 and words[2].isdigit():
            elements.append(_Element(words[1], int(words[2]), []))
        elif words[:1] == ["property"] and elements:
            elements[-1].lists.append(words[1:2] == ["list"])
    return elements


def _element_of(elements: list[_Element], row: int) -> tuple[_Element, int]:
    """The element that row ``row`` of the body (from 0) belongs to, and its row in it."""
    for element in elements:
        if row < element.count:
            return element, row
        row -= element.count
    return elements[-1], elements[-1].count - 1


def _check_row(words: list[bytes], element: _Element, row: int) -> None:
    """Refuse the last row of the file when it ends before its properties do."""
    needed = 0
    for is_list in element.lists:
        if not is_list:
            needed += 1
            continue
        if needed >= len(words):
            needed += 1
            break
        try:
            needed += 1 + int(float(words[needed]))
        except (ValueError, OverflowError):
            return  # not a count where a count should be: the loader says what is wrong
    if len(words) < needed:
        raise SceneFileError(
            f"the text PLY file is cut short: row {row + 1:,} of element `{element.name}` ends "
            f"after {len(words)} of its {needed} numbers"
        )


def _face_indices(data: Any) -> tuple[np.ndarray | None, np.ndarray]:
    """All face indices in one (K,) array, and where each face ends in it (cumulative)."""
    if isinstance(data, dict):
        indices = data.get("vertex_indices", data.get("vertex_index"))
    elif isinstance(data, np.ndarray) and data.dtype.names:
        name = next((n for n in ("vertex_indices", "vertex_index") if n in data.dtype.names), None)
        if name is None:
            return None, np.zeros(0, np.int64)
        indices = data[name]
        if indices.dtype.names:  # a binary list: its count, then its values
            indices = indices[indices.dtype.names[-1]]
    else:
        return None, np.zeros(0, np.int64)
    if indices is None:
        return None, np.zeros(0, np.int64)
    indices = np.asarray(indices)
    if indices.dtype == object:  # faces of different sizes
        sizes = np.fromiter(map(len, indices), np.int64, len(indices))
        flat = np.concatenate(indices).astype(np.int64) if len(indices) else np.zeros(0, np.int64)
        return flat, np.cumsum(sizes)
    indices = indices.reshape(len(indices), -1)
    return indices.reshape(-1).astype(np.int64), np.arange(1, len(indices) + 1) * indices.shape[1]
