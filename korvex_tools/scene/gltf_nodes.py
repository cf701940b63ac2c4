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

from .._errors import file_error

# Node i is named "kvx_node_<i>_k" for the loader. The name must not end in digits: the loader
# names a frame it adds (one per primitive of a mesh with several) by counting on from a trailing
# number, which would give another node's name.
TOKEN = "kvx_node_"
_TOKEN_END = "_k"
_TOKEN_NAME = re.compile(rf"{TOKEN}(\d+){_TOKEN_END}")
_GLB_MAGIC = b"glTF"
_JSON_CHUNK = 0x4E4F534A


@dataclass
class TokenisedGltf:
    """The file's bytes with node names replaced by tokens (``kvx_node_<i>_k``), and the names as
    written."""

    data: bytes
    file_type: str  # "gltf" or "glb"
    names: list[str]  # node i's name in the file ("" when it has none)


def tokenise(path: Path) -> TokenisedGltf:
    raw = path.read_bytes()
    if raw[:4] == _GLB_MAGIC:
        header, rebuild = _glb_parts(raw, path)
        file_type = "glb"
    else:
        header = _json(raw, path)
        file_type = "gltf"

        def rebuild(tree: dict[str, Any]) -> bytes:
            return json.dumps(tree).encode("utf-8")

    nodes = header.get("nodes", []) if isinstance(header, dict) else []
    if not isinstance(nodes, list):
        raise file_error(path, "`nodes` of a glTF file must be a list")
    names = []
    for position, node in enumerate(nodes):
        if not isinstance(node, dict):
            raise file_error(path, f"node {position} of the glTF file is not an object")
        name = node.get("name")
        names.append(name if isinstance(name, str) else "")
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
        raise file_error(path, f"cannot read the scene: not a glTF file ({exc})") from None


def _glb_parts(raw: bytes, path: Path) -> tuple[Any, Any]:
    """The JSON header of a GLB file and a function that writes the file again with a new header."""
    if len(raw) < 20:
        raise file_error(path, "cannot read the scene: the GLB file is cut short")
    version, _ = struct.unpack_from("<II", raw, 4)
    length, kind = struct.unpack_from("<II", raw, 12)
    if kind != _JSON_CHUNK or 20 + length > len(raw):
        raise file_error(path, "cannot read the scene: the GLB file has no JSON chunk")
    header = _json(raw[20 : 20 + length], path)
    rest = raw[20 + length :]

    def rebuild(tree: dict[str, Any]) -> bytes:
        text = json.dumps(tree).encode("utf-8")
        text += b" " * (-len(text) % 4)  # chunks are 4-byte aligned, JSON padded with spaces
        chunk = struct.pack("<II", len(text), _JSON_CHUNK) + text
        return _GLB_MAGIC + struct.pack("<II", version, 12 + len(chunk) + len(rest)) + chunk + rest

    return header, rebuild
