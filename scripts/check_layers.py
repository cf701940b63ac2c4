"""Checks that includes and imports point one way.

The native core (core/) is a stack of layers, each a folder, and a file may include only files
of its own layer and of the layers below it (LAYERS, bottom first). Includes are the quoted
ones (#include "layer/file.h", relative to core/); a quoted include that names no file of core/
is a fault too. Two outside headers have one home each (OWN_HEADERS): the kernel's header is
included by kernel/embree.h alone, pybind11 and Python.h by bindings/ alone. Circles of quoted
includes between files are reported as well: `#pragma once` hides them until the wrong file is
included first.

The Python package (korvex_tools/) may hold no circle of imports between its modules. Every
import statement counts, those inside functions included: a function's import only puts off
the loading of a module that the function needs, so a circle through it is a circle all the
same. Imports under `if TYPE_CHECKING:` do not count, since they never run. `import a.b` and
`from a import b` (b a module) lead to the module named; parent packages are left out, as
Python loads a package before its modules anyway.

    python scripts/check_layers.py [--root DIR]

prints one line per fault, `path: message`, and exits with status 1 when there is any.
"""

from __future__ import annotations

import argparse
import ast
import re
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from itertools import pairwise
from pathlib import Path

# Bottom first: a layer may include itself and the layers before it.
LAYERS = ("runtime", "kernel", "rules", "labels", "scan", "lidar", "bindings")

# Outside headers (by the start of their include path) and the only files or folders of core/
# that may include them.
OWN_HEADERS = {
    "embree": "kernel/embree.h",
    "pybind11/": "bindings/",
    "Python.h": "bindings/",
}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^">]+)[">]', re.MULTILINE)
NATIVE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


@dataclass(frozen=True)
class Edge:
    """One file's include or import of another: where it is written, and what it names."""

    source: str
    target: str
    line: int


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def native_files(core: Path) -> list[Path]:
    return sorted(p for p in core.rglob("*") if p.suffix in NATIVE_SUFFIXES and p.is_file())


def layer_of(relative: str) -> str:
    return relative.split("/", 1)[0] if "/" in relative else ""


def check_native(core: Path, shown: Path) -> list[str]:
    """The faults of core/'s includes."""
    faults: list[str] = []
    edges: list[Edge] = []
    rank = {layer: place for place, layer in enumerate(LAYERS)}
    for folder in sorted(p for p in core.iterdir() if p.is_dir()):
        if folder.name not in rank:
            faults.append(
                f"{shown / folder.name}/: a folder of core/ that is not a layer "
                f"(the layers, bottom first: {', '.join(LAYERS)})"
            )
    for path in native_files(core):
        relative = path.relative_to(core).as_posix()
        layer = layer_of(relative)
        if not layer:
            faults.append(f"{shown / relative}: a file of core/ outside its layers")
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            quoted, name = match.group(1) == '"', match.group(2)
            where = f"{shown / relative}:{line_of(text, match.start())}"
            if not quoted:
                for prefix, home in OWN_HEADERS.items():
                    if name.startswith(prefix) and not relative.startswith(home):
                        faults.append(f"{where}: includes <{name}>, which only {home} may include")
                continue
            if not (core / name).is_file():
                faults.append(f'{where}: includes "{name}", which is no file of core/')
                continue
            edges.append(Edge(relative, name, line_of(text, match.start())))
            target_layer = layer_of(name)
            if layer in rank and target_layer in rank and rank[target_layer] > rank[layer]:
                faults.append(
                    f'{where}: includes "{name}", of {target_layer}/, a layer above {layer}/'
                )
    folder_edges = [
        Edge(layer_of(e.source), layer_of(e.target), 0)
        for e in edges
        if layer_of(e.source) != layer_of(e.target)
    ]
    for circle in circles(folder_edges):
        faults.append(
            f"{shown}/: the folders include each other in a circle: {' -> '.join(circle)}"
        )
    for circle in circles(edges):
        faults.append(
            f"{shown / circle[0]}: the files include each other in a circle: {' -> '.join(circle)}"
        )
    return faults


def module_name(package: Path, path: Path) -> str:
    parts = [package.name, *path.relative_to(package).with_suffix("").parts]
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def import_nodes(tree: ast.AST) -> Iterator[ast.Import | ast.ImportFrom]:
    """Every import statement of the tree but those under `if TYPE_CHECKING:`."""
    stack: list[ast.AST] = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, ast.Import | ast.ImportFrom):
            yield node
        elif isinstance(node, ast.If) and is_type_checking(node.test):
            stack.extend(node.orelse)
        else:
            stack.extend(ast.iter_child_nodes(node))


def imported_modules(
    node: ast.Import | ast.ImportFrom, importer: str, is_package: bool, known: set[str]
) -> list[str]:
    """The package's modules that one import statement loads."""
    if isinstance(node, ast.Import):
        named = [alias.name for alias in node.names]
    else:
        base = node.module or ""
        if node.level:
            package = importer.split(".") if is_package else importer.split(".")[:-1]
            anchor = package[: len(package) - (node.level - 1)]
            base = ".".join([*anchor, *([base] if base else [])])
        named = []
        for alias in node.names:
            submodule = f"{base}.{alias.name}"
            named.append(submodule if submodule in known else base)
    found = []
    for name in named:
        # `import a.b.c` of a name that is not a module (a typo, a name inside c) leads to the
        # longest prefix that is one.
        parts = name.split(".")
        while parts and ".".join(parts) not in known:
            parts.pop()
        if parts:
            found.append(".".join(parts))
    return found


def check_python(package: Path, shown: Path) -> list[str]:
    """One fault per circle of imports between the package's modules."""
    paths = {module_name(package, p): p for p in sorted(package.rglob("*.py"))}
    known = set(paths)
    edges: list[Edge] = []
    faults: list[str] = []
    for module, path in paths.items():
        where = shown / path.relative_to(package)
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        except (SyntaxError, UnicodeDecodeError) as error:
            faults.append(f"{where}: cannot be parsed: {error}")
            continue
        for node in import_nodes(tree):
            for target in imported_modules(node, module, path.name == "__init__.py", known):
                if target != module:
                    edges.append(Edge(module, target, node.lineno))
    at = {(e.source, e.target): e.line for e in edges}
    for circle in circles(edges):
        steps = ", ".join(
            f"{paths[a].relative_to(package).as_posix()}:{at[(a, b)]} imports {b}"
            for a, b in pairwise(circle)
        )
        where = shown / paths[circle[0]].relative_to(package)
        faults.append(f"{where}: import circle {' -> '.join(circle)} ({steps})")
    return faults


def circles(edges: Iterable[Edge]) -> list[list[str]]:
    """One circle (its nodes, the first repeated at the end) per group of nodes that reach each
    other, groups in order of their first node."""
    graph: dict[str, list[str]] = {}
    for edge in edges:
        graph.setdefault(edge.source, [])
        graph.setdefault(edge.target, [])
        if edge.target not in graph[edge.source]:
            graph[edge.source].append(edge.target)
    found = []
    for group in strongly_connected(graph):
        if len(group) < 2 and group[0] not in graph[group[0]]:
            continue
        found.append(circle_through(graph, set(group), min(group)))
    return sorted(found)


def strongly_connected(graph: dict[str, list[str]]) -> list[list[str]]:
    """Tarjan's algorithm, without recursion."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    groups: list[list[str]] = []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(graph[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            successor = next(successors, None)
            if successor is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.append(member)
                        if member == node:
                            break
                    groups.append(group)
            elif successor not in index:
                index[successor] = low[successor] = len(index)
                stack.append(successor)
                on_stack.add(successor)
                work.append((successor, iter(graph[successor])))
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
    return groups


def circle_through(graph: dict[str, list[str]], group: set[str], start: str) -> list[str]:
    """A shortest circle from start back to it within the group (breadth first)."""
    came_from: dict[str, str] = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for successor in graph[node]:
                if successor not in group:
                    continue
                if successor == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(came_from[path[-1]])
                    return [*reversed(path), start]
                if successor not in came_from:
                    came_from[successor] = node
                    following.append(successor)
        frontier = following
    raise AssertionError(f"{start} is on no circle of its group")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--root",
        type=Path,
        default=Path(__file__).resolve().parent.parent,
        help="the repository (default: the one holding this script)",
    )
    root = parser.parse_args(argv).root
    faults: list[str] = []
    for folder in ("core", "korvex_tools"):
        if not (root / folder).is_dir():
            faults.append(f"{root / folder}/: no such folder")
    if not faults:
        faults = check_native(root / "core", Path("core")) + check_python(
            root / "korvex_tools", Path("korvex_tools")
        )
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
