"""The demo run: scan the embedded city along a street, write point clouds and pictures.

``python -m korvex_tools.cli.demo [korvex-scan options]``: the options come after
the demo's own, so a repeated option wins (and ``--format`` adds formats).
"""

from __future__ import annotations

import sys

from .scan import main

DEMO_ARGUMENTS = [
    "--city",
    "--triangles",
    "200000",
    "--seed",
    "7",
    "--sensor",
    "spin-64",
    "--frames",
    "5",
    "--format",
    "ply,las",
    "--pictures",
    "--out",
    "out/demo",
]


def run(extra: list[str]) -> int:
    return main(DEMO_ARGUMENTS + extra)


if __name__ == "__main__":
    raise SystemExit(run(sys.argv[1:]))
