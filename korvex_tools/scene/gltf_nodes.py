"""glTF and GLB files with their node names kept exactly as written.

The mesh loader makes node names unique ("Car", "Car_1", ...), which would
rename a second "Car" in the file. So the file is handed to it with every node
renamed to a token naming its position, and the names come back from the file's
own node list: two nodes named "Car" stay two objects named "Car".
"""

from __future__ import annotations

import json
import re
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .._errors import SceneFileError, file_error
from .gltf_buffers import GltfBuffers, check_layout, densify_sparse
from .gltf_tree import check_node_tree

# Node i is named "kvx_node_<i>_k" for the loader. The name must not end in digits: the loader
# names a frame it adds (one per primitive of a mesh with several) by counting on from a trailing
# number, which would give another node's name.
TOKEN = "kvx_node_"
_TOKEN_END = "_k"
_TOKEN_NAME = re.compile(rf"{TOKEN}(\d+){_TOKEN_END}")
_GLB_MAGIC = b"glTF"
_JSON_CHUNK = 0x4E4F534A
_BIN_CHUNK = 0x004E4942


@dataclass
class TokenisedGltf:
    """The file's bytes with node names replaced by tokens (``kvx_node_<i>_k``), and the names as
    written."""

    data: bytes
    file_type: str  # "gltf" or "glb"
    names: list[str]  # node i's name in the file ("" when it has none)


def tokenise(path: Path) -> TokenisedGltf:
    """The file at ``path`` tokenised, once its node tree and data layout are checked, with its
    sparse accessors made dense (see ``gltf_tree`` and ``gltf_buffers``)."""
    raw = path.read_bytes()
    binary: bytes | None = None
    if raw[:4] == _GLB_MAGIC:
        header, binary, rebuild = _glb_parts(raw, path)
        file_type = "glb"
    else:
        header = _json(raw, path)
        file_type = "gltf"

        def rebuild(tree: dict[str, Any]) -> bytes:
            return json.dumps(tree).encode("utf-8")

    if not isinstance(header, dict):
        raise file_error(path, "a glTF file holds a JSON object", SceneFileError)
    for key in ("nodes", "meshes", "accessors", "bufferViews", "buffers"):
        if not isinstance(header.get(key, []), list):
            raise file_error(path, f"`{key}` of a glTF file must be a list", SceneFileError)
    nodes = header.get("nodes", [])
    names = []
    for position, node in enumerate(nodes):
        if not isinstance(node, dict):
            raise file_error(
                path, f"node {position} of the glTF file is not an object", SceneFileError
            )
        name = node.get("name")
        names.append(name if isinstance(name, str) else "")
    check_node_tree(header, names)
    buffers = GltfBuffers(path, header, binary)
    check_layout(header, buffers)
    densify_sparse(header, buffers)
    for position, node in enumerate(nodes):
        node["name"] = f"{TOKEN}{position}{_TOKEN_END}"
    return TokenisedGltf(rebuild(header), file_type, names)


def node_position(frame: str) -> int | None:
    """The node position a loader frame name stands for, or None for a frame the loader added."""
    token = _TOKEN_NAME.fullmatch(frame)
    return int(token[1]) if token is not None else None


def _json(data: bytes, path: Path) -> Any:
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise file_error(
            path, f"cannot read the scene: not a glTF file ({exc})", SceneFileError
        ) from None


def _glb_parts(raw: bytes, path: Path) -> tuple[Any, bytes | None, Any]:
    """The JSON header of a GLB file, its BIN chunk (None without one) and a function that
    writes the file again with a new header."""
    if len(raw) < 20:
        raise file_error(path, "cannot read the scene: the GLB file is cut short", SceneFileError)
    version, _ = struct.unpack_from("<II", raw, 4)
    length, kind = struct.unpack_from("<II", raw, 12)
    if kind != _JSON_CHUNK or 20 + length > len(raw):
        raise file_error(
            path, "cannot read the scene: the GLB file has no JSON chunk", SceneFileError
        )
    header = _json(raw[20 : 20 + length], path)
    rest = raw[20 + length :]
    binary = None
    if len(rest) >= 8:
        size, kind = struct.unpack_from("<II", rest, 0)
        if kind == _BIN_CHUNK:
            if 8 + size > len(rest):
                raise file_error(
                    path,
                    f"the GLB file is cut short: its BIN chunk announces {size:,} bytes and "
                    f"holds {len(rest) - 8:,}",
                    SceneFileError,
                )
            binary = rest[8 : 8 + size]

    def rebuild(tree: dict[str, Any]) -> bytes:
        text = json.dumps(tree).encode("utf-8")
        text += b" " * (-len(text) % 4)  # chunks are 4-byte aligned, JSON padded with spaces
        chunk = struct.pack("<II", len(text), _JSON_CHUNK) + text
        return _GLB_MAGIC + struct.pack("<II", version, 12 + len(chunk) + len(rest)) + chunk + rest

    return header, binary, rebuild
