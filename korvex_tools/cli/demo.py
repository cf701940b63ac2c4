"""The demo run: scan the embedded city along a street, write point clouds and pictures.

``korvex-scan demo [korvex-scan options]``: the options come after the demo's
own, so a repeated option wins (and ``--format`` adds formats).
"""

from __future__ import annotations

import argparse
import shlex

from .common import PROG, Parser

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


def build_parser() -> argparse.ArgumentParser:
    return Parser(
        prog=f"{PROG} demo",
        usage="%(prog)s [korvex-scan options]",
        description="The demo run: scan the embedded city with a 64-channel sensor over 5 frames, "
        "write PLY and LAS point clouds and a bird's-eye view and a range image per frame into "
        "out/demo, and summarise how the labels were found.",
        epilog=f"It runs `{PROG} {shlex.join(DEMO_ARGUMENTS)}` followed by the options given, "
        f"so a repeated option wins (--frames 20) and --format adds formats; {PROG} --help "
        "lists them.",
        allow_abbrev=False,
    )


def demo_arguments(extra: list[str]) -> list[str]:
    """The korvex-scan arguments of ``korvex-scan demo EXTRA``; ``--help`` prints the demo's help
    and exits."""
    build_parser().parse_known_args(extra)
    return DEMO_ARGUMENTS + extra
