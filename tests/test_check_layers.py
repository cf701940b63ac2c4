"""scripts/check_layers.py on small trees: a core/ of layers and a korvex_tools/ package."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_layers.py"

# A tree that keeps every rule: includes down and sideways, the kernel's and pybind11's headers
# at home, imports in one direction, and a circle that only the type checker sees.
CLEAN = {
    "core/runtime/pool.h": "#pragma once\n#include <thread>\n",
    "core/kernel/embree.h": '#include <embree3/rtcore.h>\n#include "runtime/pool.h"\n',
    "core/scan/scan.h": '#include "kernel/embree.h"\n#include "scan/ray.h"\n',
    "core/scan/ray.h": "#pragma once\n",
    "core/scan/scan.cpp": '#include "scan/scan.h"\n',
    "core/bindings/module.cpp": '#include <pybind11/pybind11.h>\n#include "scan/scan.h"\n',
    "korvex_tools/__init__.py": "TYPE_CHECKING = False\nif TYPE_CHECKING:\n    from .a import f\n",
    "korvex_tools/a.py": "from . import b\nimport korvex_tools.sub.c\n",
    "korvex_tools/b.py": "import os\n\nfrom .sub import c\n",
    "korvex_tools/sub/__init__.py": "",
    "korvex_tools/sub/c.py": (
        "from typing import TYPE_CHECKING\n\nif TYPE_CHECKING:\n    from ..a import f\n"
    ),
}


def run_check(tmp_path: Path, changes: dict[str, str]) -> subprocess.CompletedProcess[str]:
    for name, text in {**CLEAN, **changes}.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run(
        [sys.executable, str(SCRIPT), "--root", str(tmp_path)],
        capture_output=True,
        text=True,
        check=False,
    )


def test_a_tree_that_keeps_the_rules_passes(tmp_path: Path) -> None:
    result = run_check(tmp_path, {})
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize(
    "changes, faults",
    [
        (
            {"core/runtime/pool.h": '#pragma once\n\n#include "scan/ray.h"\n'},
            [
                'core/runtime/pool.h:3: includes "scan/ray.h", of scan/, a layer above runtime/',
                "core/: the folders include each other in a circle: kernel -> runtime -> scan -> "
                "kernel",
            ],
        ),
        (
            {"core/scan/ray.h": '#include "scan/scan.h"\n'},
            [
                "core/scan/ray.h: the files include each other in a circle: "
                "scan/ray.h -> scan/scan.h -> scan/ray.h"
            ],
        ),
        (
            {
                "core/extra/x.h": '#include "scan/ray.h"\n',
                "core/scan/ray.h": '#include "extra/x.h"\n',
            },
            [
                "core/extra/: a folder of core/ that is not a layer (the layers, bottom first: "
                "runtime, kernel, rules, labels, scan, lidar, bindings)",
                "core/: the folders include each other in a circle: extra -> scan -> extra",
                "core/extra/x.h: the files include each other in a circle: "
                "extra/x.h -> scan/ray.h -> extra/x.h",
            ],
        ),
        (
            {
                "core/scan/ray.h": '#include "scan/gone.h"\n#include <pybind11/numpy.h>\n',
                "core/kernel/handles.h": "#include <embree4/rtcore.h>\n",
                "core/common.h": "",
            },
            [
                "core/common.h: a file of core/ outside its layers",
                "core/kernel/handles.h:1: includes <embree4/rtcore.h>, which only "
                "kernel/embree.h may include",
                'core/scan/ray.h:1: includes "scan/gone.h", which is no file of core/',
                "core/scan/ray.h:2: includes <pybind11/numpy.h>, which only bindings/ may include",
            ],
        ),
    ],
    ids=["layer-above", "file-circle", "folder-circle", "headers-and-places"],
)
def test_includes_against_the_layers_are_reported(
    tmp_path: Path, changes: dict[str, str], faults: list[str]
) -> None:
    result = run_check(tmp_path, changes)
    assert (result.returncode, result.stdout.splitlines(), result.stderr) == (1, faults, "")


@pytest.mark.parametrize(
    "closing_import, line",
    [
        # A function's import counts as much as the module's own.
        ("def later():\n    from .. import b\n", 2),
        ("from korvex_tools import b\n", 1),
        ("import korvex_tools.b.not_a_module\n", 1),
    ],
    ids=["local-relative", "from-absolute", "import-absolute"],
)
def test_an_import_circle_is_reported_in_one_line(
    tmp_path: Path, closing_import: str, line: int
) -> None:
    result = run_check(tmp_path, {"korvex_tools/sub/c.py": closing_import})
    fault = (
        "korvex_tools/b.py: import circle korvex_tools.b -> korvex_tools.sub.c -> korvex_tools.b "
        f"(b.py:3 imports korvex_tools.sub.c, sub/c.py:{line} imports korvex_tools.b)"
    )
    assert (result.returncode, result.stdout.splitlines(), result.stderr) == (1, [fault], "")
