"""The bytes of a glTF file as its buffers, buffer views and accessors lay them out, checked before
the mesh loader reads them, and sparse accessors made dense for it.

glTF 2.0 gives every buffer a ``byteLength``; a buffer view is ``byteLength`` bytes of a buffer
from its ``byteOffset``; an accessor reads ``count`` elements of a view, element i at
``offset + i * stride``, and "the buffer view's byte length MUST be greater than or equal to
offset + (count - 1) * stride + size". Data cut short fails in the loader's assertions; here it
is refused naming the buffer, view or accessor.

A sparse accessor replaces some of its elements: "the accessor elements are selectively replaced
based on the properties of the `sparse` object", whose ``indices`` ("MUST be strictly increasing
and all index values MUST be less than the value of the accessor's count property") name the
elements and whose ``values`` hold their replacements, both tightly packed; "In absence of
element sources, accessor elements are sourced from an infinite sequence of zero bytes." The
loader ignores ``sparse`` (a sparse POSITION without a view loads as zeros), so each sparse
accessor is written out dense, element by element as bytes, into a buffer added to the file.
"""

from __future__ import annotations

import base64
import binascii
import urllib.parse
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import SceneFileError
from .gltf_tree import is_index

# componentType -> bytes of one component; type -> (columns, rows) of an element.
_COMPONENT_SIZES = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
_INDEX_TYPES: dict[int, np.dtype[Any]] = {
    5121: np.dtype("<u1"),
    5123: np.dtype("<u2"),
    5125: np.dtype("<u4"),
}
_SHAPES = {
    "SCALAR": (1, 1),
    "VEC2": (1, 2),
    "VEC3": (1, 3),
    "VEC4": (1, 4),
    "MAT2": (2, 2),
    "MAT3": (3, 3),
    "MAT4": (4, 4),
}
_DATA_URI = "data:application/octet-stream;base64,"


class GltfBuffers:
    """The bytes of each buffer of a glTF file, read when first asked for.

    ``binary`` is the BIN chunk of a GLB file (buffer 0 when it has no ``uri``); other buffers
    are data URIs or files beside the glTF file.
    """

    def __init__(self, path: Path, header: dict[str, Any], binary: bytes | None) -> None:
        self._path = path
        self._buffers = header.get("buffers", [])
        self._binary = binary
        self._read: dict[int, bytes] = {}

    def __len__(self) -> int:
        return len(self._buffers)

    def __getitem__(self, index: int) -> bytes:
        if index not in self._read:
            self._read[index] = self._load(index)
        return self._read[index]

    def _load(self, index: int) -> bytes:
        buffer = self._buffers[index]
        uri = buffer.get("uri") if isinstance(buffer, dict) else None
        if uri is None:
            if index == 0 and self._binary is not None:
                return self._binary
            raise SceneFileError(f"buffer {index} has no `uri` and no binary chunk holds it")
        if not isinstance(uri, str):
            raise SceneFileError(f"buffer {index}: `uri` must be text")
        if uri.startswith("data:"):
            _, _, payload = uri.partition("base64,")
            try:
                return base64.b64decode(payload, validate=True)
            except (binascii.Error, ValueError):
                raise SceneFileError(f"buffer {index}: its data URI is not base64") from None
        target = self._path.parent / urllib.parse.unquote(uri)
        try:
            return target.read_bytes()
        except OSError as exc:
            raise SceneFileError(
                f"buffer {index}: cannot read {uri!r} ({exc.strerror or exc})"
            ) from None


def check_layout(header: dict[str, Any], buffers: GltfBuffers) -> None:
    """Refuse a buffer shorter than its ``byteLength``, a view beyond its buffer, an accessor or
    sparse part beyond its view, and sparse indices out of order or past the accessor's count."""
    for index, buffer in enumerate(header.get("buffers", [])):
        declared = _whole(buffer, "byteLength", f"buffer {index}")
        held = len(buffers[index])
        if held < declared:
            raise SceneFileError(
                f"buffer {index} is cut short: it holds {held:,} of its {declared:,} bytes"
            )
    views = header.get("bufferViews", [])
    for index, view in enumerate(views):
        what = f"bufferView {index}"
        source = view.get("buffer") if isinstance(view, dict) else None
        if not is_index(source, len(buffers)):
            raise SceneFileError(f"{what}: buffer {source!r} does not exist")
        end = _whole(view, "byteOffset", what, 0) + _whole(view, "byteLength", what)
        if end > len(buffers[source]):
            raise SceneFileError(
                f"{what} ends at byte {end:,} of buffer {source}, which holds "
                f"{len(buffers[source]):,}"
            )
    accessors = header.get("accessors", [])
    for index, accessor in enumerate(accessors):
        _check_accessor(index, accessor, views)
    for index, accessor in enumerate(accessors):
        if "sparse" in accessor:
            indices, _ = _sparse_parts(
                accessor["sparse"], _element_size(accessor), views, buffers.__getitem__
            )
            _check_sparse_indices(indices, accessor["count"], f"accessor {index}, sparse")
    _check_primitives(header, buffers)


def _check_primitives(header: dict[str, Any], buffers: GltfBuffers) -> None:
    """Refuse a primitive naming an accessor that is not there, or indices past its vertices."""
    accessors, views = header.get("accessors", []), header.get("bufferViews", [])
    for index, mesh in enumerate(header.get("meshes", [])):
        primitives = mesh.get("primitives") if isinstance(mesh, dict) else None
        if not isinstance(primitives, list) or not all(isinstance(p, dict) for p in primitives):
            raise SceneFileError(f"mesh {index}: `primitives` must be a list of objects")
        for number, primitive in enumerate(primitives):
            what = f"mesh {index}, primitive {number}"
            attributes = primitive.get("attributes", {})
            if not isinstance(attributes, dict):
                raise SceneFileError(f"{what}: `attributes` must map names to accessors")
            named = {**attributes, "indices": primitive.get("indices")}
            for name, reference in named.items():
                if (reference is not None or name != "indices") and not is_index(
                    reference, len(accessors)
                ):
                    raise SceneFileError(
                        f"{what}: the {name} accessor {reference!r} does not exist (the file has "
                        f"{len(accessors)} accessors)"
                    )
            if named["indices"] is None or "POSITION" not in attributes:
                continue
            vertices = accessors[attributes["POSITION"]]["count"]
            indices = accessors[named["indices"]]
            if indices["componentType"] not in _INDEX_TYPES or indices["type"] != "SCALAR":
                raise SceneFileError(f"{what}: its indices must be unsigned whole numbers")
            values = dense_elements(indices, views, buffers.__getitem__).view(
                _INDEX_TYPES[indices["componentType"]]
            )
            if len(values) and int(values.max()) >= vertices:
                raise SceneFileError(
                    f"{what}: index {int(values.max()):,} is past its {vertices:,} vertices"
                )


def densify_sparse(header: dict[str, Any], buffers: GltfBuffers) -> None:
    """Rewrite each sparse accessor of ``header`` as a dense one on a buffer added to it (a data
    URI of the elements after the replacements)."""
    accessors = header.get("accessors", [])
    sparse = [i for i, a in enumerate(accessors) if isinstance(a, dict) and "sparse" in a]
    if not sparse:
        return
    views = header.setdefault("bufferViews", [])
    added = len(header.setdefault("buffers", []))
    blob = bytearray()
    for index in sparse:
        accessor = accessors[index]
        elements = dense_elements(accessor, views, buffers.__getitem__)
        blob += b"\0" * (-len(blob) % 4)
        views.append({"buffer": added, "byteOffset": len(blob), "byteLength": elements.nbytes})
        blob += elements.tobytes()
        for key in ("sparse", "byteOffset"):
            accessor.pop(key, None)
        accessor["bufferView"] = len(views) - 1
    header["buffers"].append(
        {"byteLength": len(blob), "uri": _DATA_URI + base64.b64encode(bytes(blob)).decode()}
    )


def dense_elements(
    accessor: dict[str, Any], views: list[Any], buffer: Callable[[int], bytes]
) -> np.ndarray:
    """(count, size) uint8: the accessor's elements as bytes, sparse replacements applied."""
    count, size = accessor["count"], _element_size(accessor)
    if "bufferView" in accessor:
        view = views[accessor["bufferView"]]
        data = _view_bytes(view, buffer)
        stride = view.get("byteStride", size)
        start = accessor.get("byteOffset", 0)
        # check_layout has seen that the view holds every element.
        elements = np.lib.stride_tricks.as_strided(
            data[start:], shape=(count, size), strides=(stride, 1), writeable=False
        ).copy()
    else:
        elements = np.zeros((count, size), np.uint8)
    sparse = accessor.get("sparse")
    if sparse is not None:
        indices, values = _sparse_parts(sparse, size, views, buffer)
        elements[indices] = values
    return elements


def _check_accessor(index: int, accessor: Any, views: list[Any]) -> None:
    what = f"accessor {index}"
    if not isinstance(accessor, dict):
        raise SceneFileError(f"{what} is not an object")
    if accessor.get("componentType") not in _COMPONENT_SIZES:
        raise SceneFileError(f"{what}: unknown componentType {accessor.get('componentType')!r}")
    if accessor.get("type") not in _SHAPES:
        raise SceneFileError(f"{what}: unknown type {accessor.get('type')!r}")
    count = _whole(accessor, "count", what)
    if count < 1:
        raise SceneFileError(f"{what}: `count` must be at least 1")
    size = _element_size(accessor)
    if "bufferView" in accessor:
        view = _view(accessor["bufferView"], views, what)
        stride = _whole(view, "byteStride", f"bufferView {accessor['bufferView']}", size)
        if stride < size:
            raise SceneFileError(
                f"{what}: the byteStride of bufferView {accessor['bufferView']} ({stride}) is "
                f"less than its elements' {size} bytes"
            )
        need = _whole(accessor, "byteOffset", what, 0) + (count - 1) * stride + size
        _fits(need, view, f"{what} needs {need:,} bytes of bufferView {accessor['bufferView']}")
    sparse = accessor.get("sparse")
    if sparse is None:
        return
    where = f"{what}, sparse"
    replaced = _whole(sparse, "count", where)
    if not 1 <= replaced <= count:
        raise SceneFileError(f"{where}: `count` must be 1 to the accessor's {count:,}")
    for part, item_size in (("indices", None), ("values", size)):
        item = sparse.get(part)
        if not isinstance(item, dict):
            raise SceneFileError(f"{where}: `{part}` must be an object")
        if item_size is None:
            if item.get("componentType") not in _INDEX_TYPES:
                raise SceneFileError(
                    f"{where}: the indices' componentType must be 5121, 5123 or 5125, not "
                    f"{item.get('componentType')!r}"
                )
            item_size = _INDEX_TYPES[item["componentType"]].itemsize
        view = _view(item.get("bufferView"), views, f"{where} {part}")
        need = _whole(item, "byteOffset", f"{where} {part}", 0) + replaced * item_size
        _fits(need, view, f"{where} {part} need {need:,} bytes of bufferView {item['bufferView']}")


def _check_sparse_indices(indices: np.ndarray, count: int, where: str) -> None:
    if len(indices) > 1 and np.any(np.diff(indices.astype(np.int64)) <= 0):
        at = int(np.argmax(np.diff(indices.astype(np.int64)) <= 0))
        raise SceneFileError(
            f"{where}: its indices must increase, and {int(indices[at + 1])} follows "
            f"{int(indices[at])}"
        )
    if len(indices) and int(indices[-1]) >= count:
        raise SceneFileError(
            f"{where}: index {int(indices[-1]):,} is past the accessor's {count:,} elements"
        )


def _sparse_parts(
    sparse: dict[str, Any], size: int, views: list[Any], buffer: Callable[[int], bytes]
) -> tuple[np.ndarray, np.ndarray]:
    replaced = sparse["count"]
    part = sparse["indices"]
    dtype = _INDEX_TYPES[part["componentType"]]
    start = part.get("byteOffset", 0)
    indices = _view_bytes(views[part["bufferView"]], buffer)[
        start : start + replaced * dtype.itemsize
    ].view(dtype)
    part = sparse["values"]
    start = part.get("byteOffset", 0)
    values = _view_bytes(views[part["bufferView"]], buffer)[start : start + replaced * size]
    return indices, values.reshape(replaced, size)


def _element_size(accessor: dict[str, Any]) -> int:
    """Bytes of one element: a matrix's columns are each padded to 4 bytes."""
    component = _COMPONENT_SIZES[accessor["componentType"]]
    columns, rows = _SHAPES[accessor["type"]]
    if columns == 1:
        return component * rows
    return columns * (-(-component * rows // 4) * 4)


def _view_bytes(view: dict[str, Any], buffer: Callable[[int], bytes]) -> np.ndarray:
    start = view.get("byteOffset", 0)
    data = np.frombuffer(buffer(view["buffer"]), np.uint8)
    return data[start : start + view["byteLength"]]


def _view(reference: Any, views: list[Any], what: str) -> dict[str, Any]:
    if not is_index(reference, len(views)) or not isinstance(views[reference], dict):
        raise SceneFileError(f"{what}: bufferView {reference!r} does not exist")
    view: dict[str, Any] = views[reference]
    return view


def _fits(need: int, view: dict[str, Any], what: str) -> None:
    if need > view["byteLength"]:
        raise SceneFileError(f"{what}, which holds {view['byteLength']:,}")


def _whole(item: Any, key: str, what: str, default: int | None = None) -> int:
    """``item[key]`` as a whole number, not negative (``default`` when absent and given)."""
    value = item.get(key, default) if isinstance(item, dict) else None
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise SceneFileError(f"{what}: `{key}` must be a whole number, not negative")
    return value
