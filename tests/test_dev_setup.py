"""dev.sh's set-up on a machine without .venv: a line per step while pip runs."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def test_the_set_up_says_what_it_installs_as_it_goes(tmp_path):
    # A first run printed "== installing Python dependencies" and then nothing for a minute and a
    # half while pip ran quietly.
    for name in ("dev.sh", "pyproject.toml"):
        shutil.copy(REPO / name, tmp_path / name)
    # No package index: pip keeps the pip it has, then stops at the first package it would fetch.
    env = {**os.environ, "PYTHON": sys.executable, "PIP_NO_INDEX": "1"}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    done = subprocess.run(
        ["bash", "dev.sh", "lint"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert done.returncode != 0
    assert done.stdout.splitlines() == [
        f"== creating {tmp_path}/.venv",
        "== installing Python dependencies (takes a minute or two)",
        "   pip itself",
        "   the build's requirements: scikit-build-core>=0.10 pybind11>=3,<4 cmake>=3.18 ninja",
    ]
    assert "No matching distribution found for scikit-build-core" in done.stderr
