"""How long the instance table takes for trees listed in awkward orders, against setting the same
tree and rules up in the Lidar.

    .venv/bin/python bench/instances.py                 8,000 and 160,000 objects
    .venv/bin/python bench/instances.py --sizes 1000000

Two shapes: a chain of groups, every group holding a car of three parts, a rule naming the cars;
and a bare chain of objects, none of which carries a class (the deepest walk). "parents first" lists every object after its parent, "children first" before it, "cycle" links
the top group to the bottom one, so every chain runs round it. The figures are the best of three;
no figure is asserted anywhere.
"""

from __future__ import annotations

import argparse
import itertools
import sys
import time
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from korvex_tools.scene.lidar_builder import tables_lidar  # noqa: E402
from korvex_tools.scene.rules import parse_rules  # noqa: E402
from korvex_tools.sensing.instances import object_instances  # noqa: E402

ORDERS = ("parents first", "children first", "cycle")
RULES = parse_rules([{"label": 6, "Parent": "^Car_"}])


def tree(objects: int, order: str, shape: str) -> list[dict[str, object]]:
    """A "cars" tree: a chain of groups, each holding a car of three parts (a rule names the
    cars); a "chain": each object the child of the one before, none carrying a class."""
    nodes: list[dict[str, object]] = []
    if shape == "chain":
        for i in range(objects):
            parent = f"Node_{i - 1}" if i else (f"Node_{objects - 1}" if order == "cycle" else "")
            nodes.append({"name": f"Node_{i}", "parent": parent})
    else:
        groups = max(1, objects // 4)
        for g in range(groups):
            parent = f"Group_{g - 1}" if g else (f"Group_{groups - 1}" if order == "cycle" else "")
            nodes.append({"name": f"Group_{g}", "parent": parent})
            nodes.append({"name": f"Car_{g}", "parent": f"Group_{g}"})
            nodes.extend({"name": part, "parent": f"Car_{g}"} for part in ("Body", "Wheel"))
    if order == "children first":
        nodes.reverse()
    return [{"id": i, **node} for i, node in enumerate(nodes)]


def best_of(runs: int, work: Callable[..., object], *args: object) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--sizes", default="8000,160000", type=lambda text: [int(float(v)) for v in text.split(",")]
    )
    args = parser.parse_args()
    print(f"{'objects':>10}  {'shape':<5}  {'order':<15}  {'Lidar set-up':>12}  {'instances':>10}")
    for size in args.sizes:
        for shape, order in itertools.product(("cars", "chain"), ORDERS):
            nodes = tree(size, order, shape)
            setup = best_of(3, tables_lidar, nodes, RULES)
            lidar = tables_lidar(nodes, RULES)
            instances = best_of(3, object_instances, lidar)
            print(
                f"{len(nodes):>10,}  {shape:<5}  {order:<15}  {setup:>10.3f} s  {instances:>8.4f} s"
            )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
