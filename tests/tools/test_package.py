"""The shape of korvex_tools: importing it stays light, and its subpackages import one way."""

import ast
import importlib
import json
import subprocess
import sys
from pathlib import Path

import pytest

import korvex_tools

PACKAGE = Path(korvex_tools.__file__).parent

# Libraries that take a good part of a second each to import; the functions that need them
# import them, so a program that only scans never pays for them.
HEAVY = (
    "trimesh",
    "matplotlib",
    "scipy",
    "laspy",
    "ray",
    "pyarrow",
    "yaml",
    "tqdm",
    "rosbags",
    "rerun",
    "pypcd4",
    "importlib.metadata",
)

# Subpackages in the order they may import each other: each only what stands before it.
# The native part, built from the core: any layer may use it, it uses none.
NATIVE = {"_details"}
LAYERS = (
    "_lidar_names",
    "_errors",
    "_files",
    "_keys",
    "_interrupts",
    "scene",
    "geometry",
    "sensing",
    "output",
    "dataset",
    "cli",
)


def heavy_modules_after(source):
    program = (
        f"import json, sys\n{source}\n"
        f"print(json.dumps(sorted(m for m in {HEAVY!r} if m in sys.modules)))"
    )
    child = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, timeout=120, check=True
    )
    return json.loads(child.stdout)


@pytest.mark.parametrize(
    "source",
    [
        "import korvex_tools",
        "import korvex_tools as k; [getattr(k, n) for n in k.__all__ if n != '__version__']",
        "import korvex_tools.dataset",
        "from korvex_tools.output import RerunRecording, RosbagWriter, SemanticKittiWriter",
        "from korvex_tools.cli.scan import build_parser; build_parser().format_help()",
        "from korvex_tools.cli.dataset import build_parser; build_parser().format_help()",
    ],
)
def test_importing_the_package_or_building_the_command_line_loads_no_heavy_library(source):
    assert heavy_modules_after(source) == []


def test_the_version_is_read_when_asked_for():
    # `from korvex_tools import *` asks for it too: __version__ is in __all__.
    assert heavy_modules_after("import korvex_tools; korvex_tools.__version__") == [
        "importlib.metadata"
    ]
    assert isinstance(korvex_tools.__version__, str) and korvex_tools.__version__


def test_importing_the_package_loads_none_of_its_modules_until_a_name_is_used():
    program = (
        "import json, sys, korvex_tools\n"
        "before = sorted(m for m in sys.modules if m.startswith('korvex_tools.'))\n"
        "korvex_tools.Pose\n"
        "after = sorted(m for m in sys.modules if m.startswith('korvex_tools.'))\n"
        "print(json.dumps([before, after]))"
    )
    child = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, timeout=120, check=True
    )
    before, after = json.loads(child.stdout)
    assert before == [] and "korvex_tools.geometry.poses" in after


@pytest.mark.parametrize("package", ["korvex_tools", "korvex_tools.output"])
def test_every_public_name_is_the_object_of_its_module_and_known_to_type_checkers(package):
    package = importlib.import_module(package)
    tree = ast.parse(Path(package.__file__).read_text(encoding="utf-8"))
    (block,) = [
        node
        for node in tree.body
        if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"
    ]
    for_checkers = {
        alias.name: "." * node.level + node.module for node in block.body for alias in node.names
    }
    assert for_checkers == package._PUBLIC
    for name, module in package._PUBLIC.items():
        source = importlib.import_module(module, package.__name__)
        assert getattr(package, name) is getattr(source, name)
    extra = ["__version__"] if package is korvex_tools else []
    assert sorted(package.__all__) == sorted([*package._PUBLIC, *extra])
    assert set(package.__all__) <= set(dir(package))


def imported_parts(path):
    """The first part below korvex_tools of every korvex_tools module that ``path`` imports."""
    parts = path.relative_to(PACKAGE).with_suffix("").parts
    package = parts[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package[: len(package) - node.level + 1]
            if node.module:
                targets = [(*base, *node.module.split("."))]
            else:  # from .. import name
                targets = [(*base, alias.name) for alias in node.names]
            found.update(target[0] for target in targets)
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("korvex_tools."):
            found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(
                a.name.split(".")[1] for a in node.names if a.name.startswith("korvex_tools.")
            )
    return found


def modules():
    return sorted(PACKAGE.rglob("*.py"))


@pytest.mark.parametrize("path", modules(), ids=lambda p: str(p.relative_to(PACKAGE)))
def test_subpackages_import_only_those_before_them(path):
    own = path.relative_to(PACKAGE).parts[0].removesuffix(".py")
    imported = imported_parts(path) - {own} - NATIVE
    if own == "__main__":
        allowed = {"cli"}
    elif own == "__init__":
        # The package's own names: everything but the dataset jobs and the command.
        allowed = set(LAYERS) - {"dataset", "cli"}
    else:
        allowed = set(LAYERS[: LAYERS.index(own)])
    assert imported <= allowed, f"{own} imports {sorted(imported - allowed)}"


def test_every_module_of_the_package_is_in_a_layer():
    tops = {p.relative_to(PACKAGE).parts[0].removesuffix(".py") for p in modules()}
    assert tops - {"__init__", "__main__"} == set(LAYERS)
