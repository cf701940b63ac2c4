"""An embedded procedural city: a grid of blocks with roads, buildings, cars, poles, trees and
people.

``generate_city(triangles, seed)`` builds a Scene of about ``triangles``
triangles (the count of blocks grows with the budget, and what remains is
spent on finer building walls and ground), the same one for the same seed.
Every object has a name in one tree::

    City
    ├── Ground                         class id 1 in the tree (object class)
    ├── Roads > Road_H_0, Road_V_0 ... markings have triangle class 11
    ├── Block_0
    │   ├── Sidewalk_0                 class id 3 in the tree
    │   ├── Building_0_2 > Walls, Roof
    │   ├── Tree_0_5 > Trunk, Crown
    │   └── Bench_0
    ├── Streetlights > Pole_0 > Mast, Lamp
    ├── Traffic > Car_0 > Body, Cabin, Wheel_0 ... Wheel_3
    └── People > Pedestrian_0 > Body, Head

``CITY_RULES`` labels the rest by name: regular-expression rules for
buildings, roofs, trees, cars, roads and benches, two legacy rules for
streetlights and people, and a default label for what a rule labels 0.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .._errors import ToolsError
from .meshkit import MeshBuilder, Template, box_template, cylinder_template, sphere_template
from .scene import Scene

MIN_TRIANGLES = 5000

CITY_CLASS_NAMES: dict[int, str] = {
    0: "unlabelled",
    1: "ground",
    2: "road",
    3: "sidewalk",
    4: "building",
    5: "roof",
    6: "car",
    7: "pole",
    8: "trunk",
    9: "vegetation",
    10: "pedestrian",
    11: "road marking",
    12: "street furniture",
}

CITY_RULES: list[dict[str, Any]] = [
    {"label": 5, "Parents": ["^Roof$", "^Building_"]},
    {"label": 4, "Parent": "^Building_"},
    {"label": 8, "Parents": ["^Trunk$", "^Tree_"]},
    {"label": 9, "Parent": "^Tree_"},
    {"label": 6, "Parent": "^Car_", "regex_case_insensitive": False},
    {"label": 2, "Parent": "^Road_"},
    # Label 0 asks for the default label: benches become street furniture.
    {"label": 0, "Parent": "^Bench_"},
    {"id": 7, "label": "pole", "search_name": "Streetlights"},
    {"id": 10, "label": "pedestrian", "search_name": "People"},
    {"default_label": 12},
]

GROUND_CLASS, SIDEWALK_CLASS, MARKING_CLASS = 1, 3, 11

# Layout in metres: square blocks separated by roads, a raised sidewalk ring per block.
BLOCK = 48.0
ROAD = 12.0
PITCH = BLOCK + ROAD
SIDEWALK = 3.0
CURB = 0.15
LOT = 19.0
SENSOR_HEIGHT = 1.8


def blocks_per_side(triangles: int) -> int:
    """Blocks along each side of the city for a budget, about a third of which the blocks hold."""
    return max(1, int(np.sqrt(triangles / 4000.0)))


def generate_city(triangles: int = 50_000, seed: int = 0) -> Scene:
    """A Scene of about ``triangles`` triangles (within a few percent), deterministic for ``seed``.

    The scene carries ``CITY_RULES``, ``CITY_CLASS_NAMES``, triangle classes
    for road markings and a start point on a road, at sensor height.
    """
    if isinstance(triangles, bool) or not isinstance(triangles, (int, np.integer)):
        raise ToolsError("the triangle budget must be a whole number")
    if triangles < MIN_TRIANGLES:
        raise ToolsError(f"the triangle budget must be at least {MIN_TRIANGLES}")
    rng = np.random.default_rng(seed)
    n = blocks_per_side(int(triangles))
    tree = _ObjectTree()
    builder = MeshBuilder()
    city = tree.add("City")
    extent = n * PITCH + ROAD
    ground = tree.add("Ground", city, GROUND_CLASS, CITY_CLASS_NAMES[GROUND_CLASS])
    _add_roads(builder, tree, city, n, extent)
    buildings = _add_blocks(builder, tree, city, n, rng)
    _add_streetlights(builder, tree, city, n)
    _add_cars(builder, tree, city, n, rng)
    _add_people(builder, tree, city, n, rng)
    _add_detailed_surfaces(builder, int(triangles), buildings, ground, extent)
    vertices, indices, object_ids, class_ids = builder.build()
    middle_road = (n // 2) * PITCH + ROAD / 2
    return Scene(
        vertices,
        indices,
        object_ids,
        tree.nodes,
        prim_class_ids=class_ids,
        rules=[dict(rule) for rule in CITY_RULES],
        class_names=dict(CITY_CLASS_NAMES),
        start=(ROAD / 2, middle_road, SENSOR_HEIGHT),
    )


def city_label_names(rules: list[dict[str, Any]] | None = None) -> dict[int, str]:
    """Label -> name as a run of the city shows them, with its own rules or ``rules`` in their
    place: known without building the city."""
    from .label_names import label_names

    return label_names(None, CITY_CLASS_NAMES, CITY_RULES if rules is None else rules)


class _ObjectTree:
    """The semantics list, built node by node; a node's id is its position."""

    def __init__(self) -> None:
        self.nodes: list[dict[str, Any]] = []

    def add(
        self, name: str, parent: int | None = None, class_id: int = 0, class_name: str = ""
    ) -> int:
        self.nodes.append(
            {
                "id": len(self.nodes),
                "name": name,
                "parent": self.nodes[parent]["name"] if parent is not None else None,
                "class": class_name,
                "class_id": class_id,
            }
        )
        return len(self.nodes) - 1


def _block_origins(n: int) -> np.ndarray:
    """(n * n, 2) float64 lower-left corners of the blocks, block b at column b // n, row b % n."""
    column, row = np.divmod(np.arange(n * n), n)
    return np.stack([ROAD + column * PITCH, ROAD + row * PITCH], axis=1)


def _add_roads(builder: MeshBuilder, tree: _ObjectTree, city: int, n: int, extent: float) -> None:
    roads = tree.add("Roads", city)
    lines = np.arange(n + 1) * PITCH
    horizontal = np.array([tree.add(f"Road_H_{j}", roads) for j in range(n + 1)])
    vertical = np.array([tree.add(f"Road_V_{i}", roads) for i in range(n + 1)])
    zeros = np.zeros(n + 1)
    # Vertical roads sit 5 mm above horizontal ones so crossings have one visible surface.
    builder.add_quads(np.c_[zeros, lines, zeros + 0.02], [extent, 0, 0], [0, ROAD, 0], horizontal)
    builder.add_quads(np.c_[lines, zeros, zeros + 0.025], [0, extent, 0], [ROAD, 0, 0], vertical)
    dash_starts = np.arange(1.5, extent - 3.0, 6.0)
    count = len(dash_starts)
    centre = np.repeat(lines + ROAD / 2 - 0.075, count)
    along = np.tile(dash_starts, n + 1)
    flat = np.full(len(along), 0.03)
    builder.add_quads(
        np.c_[along, centre, flat],
        [3.0, 0, 0],
        [0, 0.15, 0],
        np.repeat(horizontal, count),
        class_id=MARKING_CLASS,
    )
    builder.add_quads(
        np.c_[centre, along, flat + 0.005],
        [0.15, 0, 0],
        [0, 3.0, 0],
        np.repeat(vertical, count),
        class_id=MARKING_CLASS,
    )


def _add_blocks(
    builder: MeshBuilder, tree: _ObjectTree, city: int, n: int, rng: np.random.Generator
) -> dict[str, np.ndarray]:
    """Sidewalks, buildings (roofs now, walls later), trees and benches; returns the buildings."""
    origins = _block_origins(n)
    blocks = len(origins)
    has_building = rng.random((blocks, 4)) < 0.85
    has_building[:, 0] |= ~has_building.any(axis=1)
    size = rng.uniform(10.0, 17.0, (blocks, 4, 2))
    slack = rng.random((blocks, 4, 2))
    height = 6.0 + 34.0 * rng.random((blocks, 4)) ** 2
    has_tree = rng.random((blocks, 8)) < 0.7
    crown = rng.uniform(1.2, 2.0, (blocks, 8))
    tree_spots = _tree_spots()
    ids: dict[str, list[Any]] = {
        k: [] for k in ("sidewalk", "walls", "roof", "trunk", "crown", "bench", "building")
    }
    for b in range(blocks):
        block = tree.add(f"Block_{b}", city)
        ids["sidewalk"].append(
            tree.add(f"Sidewalk_{b}", block, SIDEWALK_CLASS, CITY_CLASS_NAMES[SIDEWALK_CLASS])
        )
        for k in np.flatnonzero(has_building[b]):
            building = tree.add(f"Building_{b}_{k}", block)
            ids["walls"].append(tree.add("Walls", building))
            ids["roof"].append(tree.add("Roof", building))
            ids["building"].append((b, k))
        for k in np.flatnonzero(has_tree[b]):
            plant = tree.add(f"Tree_{b}_{k}", block)
            ids["trunk"].append(tree.add("Trunk", plant))
            ids["crown"].append(tree.add("Crown", plant))
        ids["bench"].append(tree.add(f"Bench_{b}", block))
    _add_sidewalks(builder, origins, np.array(ids["sidewalk"]))
    which = np.array(ids["building"])
    lot = np.array([[0, 0], [1, 0], [0, 1], [1, 1]])[which[:, 1]]
    footprint = size[which[:, 0], which[:, 1]]
    corner = (
        origins[which[:, 0]]
        + SIDEWALK
        + 1.0
        + lot * (LOT + 2.0)
        + slack[which[:, 0], which[:, 1]] * (LOT - footprint)
    )
    top = height[which[:, 0], which[:, 1]]
    builder.add_quads(
        np.c_[corner, top],
        np.c_[footprint[:, 0], 0 * top, 0 * top],
        np.c_[0 * top, footprint[:, 1], 0 * top],
        np.array(ids["roof"]),
    )
    planted = np.argwhere(has_tree)
    base = origins[planted[:, 0]] + tree_spots[planted[:, 1]]
    radius = crown[planted[:, 0], planted[:, 1]]
    count = len(planted)
    builder.add_instances(
        cylinder_template(8),
        np.array(ids["trunk"]),
        np.c_[base, np.full(count, CURB)],
        np.tile([0.15, 0.15, 2.5], (count, 1)),
    )
    builder.add_instances(
        sphere_template(1),
        np.array(ids["crown"]),
        np.c_[base, CURB + 2.5 + 0.7 * radius],
        np.repeat(radius, 3).reshape(-1, 3),
    )
    bench_at = origins + [BLOCK / 2, SIDEWALK * 0.7]
    bench_ids = np.array(ids["bench"])
    builder.add_instances(
        box_template(),
        bench_ids,
        np.c_[bench_at, np.full(blocks, CURB + 0.45)],
        np.tile([1.6, 0.5, 0.1], (blocks, 1)),
    )
    builder.add_instances(
        box_template(),
        bench_ids,
        np.c_[bench_at + [0, 0.25], np.full(blocks, CURB + 0.7)],
        np.tile([1.6, 0.08, 0.45], (blocks, 1)),
    )
    return {"corner": corner, "size": footprint, "height": top, "walls": np.array(ids["walls"])}


def _tree_spots() -> np.ndarray:
    """(8, 2) tree positions in a block, on the sidewalk's middle line, two per side."""
    mid, third = SIDEWALK / 2, BLOCK / 3
    return np.array(
        [
            [third, mid],
            [2 * third, mid],
            [third, BLOCK - mid],
            [2 * third, BLOCK - mid],
            [mid, third],
            [mid, 2 * third],
            [BLOCK - mid, third],
            [BLOCK - mid, 2 * third],
        ]
    )


def _add_sidewalks(builder: MeshBuilder, origins: np.ndarray, ids: np.ndarray) -> None:
    inner = BLOCK - 2 * SIDEWALK
    strips = [  # centre (x, y) in the block and size (x, y) of the four strips of the ring
        ((BLOCK / 2, SIDEWALK / 2), (BLOCK, SIDEWALK)),
        ((BLOCK / 2, BLOCK - SIDEWALK / 2), (BLOCK, SIDEWALK)),
        ((SIDEWALK / 2, BLOCK / 2), (SIDEWALK, inner)),
        ((BLOCK - SIDEWALK / 2, BLOCK / 2), (SIDEWALK, inner)),
    ]
    count = len(origins)
    for centre, size in strips:
        builder.add_instances(
            box_template(),
            ids,
            np.c_[origins + centre, np.full(count, CURB / 2)],
            np.tile([*size, CURB], (count, 1)),
        )


def _add_streetlights(builder: MeshBuilder, tree: _ObjectTree, city: int, n: int) -> None:
    group = tree.add("Streetlights", city)
    corners = np.array(
        [[1.0, 1.0], [BLOCK - 1.0, 1.0], [1.0, BLOCK - 1.0], [BLOCK - 1.0, BLOCK - 1.0]]
    )
    spots = (_block_origins(n)[:, None, :] + corners[None]).reshape(-1, 2)
    masts, lamps = [], []
    for k in range(len(spots)):
        pole = tree.add(f"Pole_{k}", group)
        masts.append(tree.add("Mast", pole))
        lamps.append(tree.add("Lamp", pole))
    count = len(spots)
    builder.add_instances(
        cylinder_template(6),
        np.array(masts),
        np.c_[spots, np.full(count, CURB)],
        np.tile([0.08, 0.08, 6.0], (count, 1)),
    )
    builder.add_instances(
        box_template(),
        np.array(lamps),
        np.c_[spots, np.full(count, CURB + 6.0)],
        np.tile([0.6, 0.25, 0.15], (count, 1)),
    )


def _parking_spots(n: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Parked cars along both kerbs of each road segment: (K, 2) positions, (K,) yaw in degrees."""
    slots = np.arange(3.0, BLOCK - 2.0, 6.0)
    segment = ROAD + np.arange(n) * PITCH
    line = np.arange(n + 1) * PITCH
    along = (segment[:, None] + slots[None, :]).reshape(-1)
    lanes = np.concatenate([line + 1.6, line + ROAD - 1.6])
    a, lane = np.meshgrid(along, lanes, indexing="ij")
    a, lane = a.reshape(-1), lane.reshape(-1)
    heading = np.where(np.isin(lane, line + 1.6), 0.0, 180.0)
    positions = np.concatenate([np.c_[a, lane], np.c_[lane, a]])
    yaw = np.concatenate([heading, heading + 90.0])
    parked = rng.random(len(positions)) < 0.22
    return positions[parked], yaw[parked]


def _add_cars(
    builder: MeshBuilder, tree: _ObjectTree, city: int, n: int, rng: np.random.Generator
) -> None:
    positions, yaw = _parking_spots(n, rng)
    group = tree.add("Traffic", city)
    parts: dict[str, list[int]] = {"Body": [], "Cabin": [], "Wheel": []}
    for k in range(len(positions)):
        car = tree.add(f"Car_{k}", group)
        parts["Body"].append(tree.add("Body", car))
        parts["Cabin"].append(tree.add("Cabin", car))
        parts["Wheel"].extend(tree.add(f"Wheel_{w}", car) for w in range(4))
    count = len(positions)
    if count == 0:
        return
    heading = np.radians(yaw)
    forward = np.c_[np.cos(heading), np.sin(heading)]
    left = np.c_[-forward[:, 1], forward[:, 0]]

    def place(local_x: float, local_y: float) -> np.ndarray:
        return positions + local_x * forward + local_y * left

    builder.add_instances(
        box_template(),
        np.array(parts["Body"]),
        np.c_[positions, np.full(count, 0.7)],
        np.tile([4.2, 1.8, 0.7], (count, 1)),
        yaw,
    )
    builder.add_instances(
        box_template(),
        np.array(parts["Cabin"]),
        np.c_[place(-0.3, 0.0), np.full(count, 1.35)],
        np.tile([2.2, 1.6, 0.6], (count, 1)),
        yaw,
    )
    wheel = Template(
        cylinder_template(8).vertices - [0.0, 0.0, 0.5], cylinder_template(8).faces
    ).rotated_x(90.0)
    offsets = np.stack(
        [place(x, y) for x, y in ((1.3, 0.85), (1.3, -0.85), (-1.3, 0.85), (-1.3, -0.85))], axis=1
    )
    wheel_ids = np.array(parts["Wheel"]).reshape(count, 4)
    builder.add_instances(
        wheel,
        wheel_ids.reshape(-1),
        np.c_[offsets.reshape(-1, 2), np.full(count * 4, 0.33)],
        np.tile([0.33, 0.22, 0.33], (count * 4, 1)),
        np.repeat(yaw, 4),
    )


def _add_people(
    builder: MeshBuilder, tree: _ObjectTree, city: int, n: int, rng: np.random.Generator
) -> None:
    origins = _block_origins(n)
    per_block = np.minimum(rng.poisson(2.0, len(origins)), 6)
    block = np.repeat(np.arange(len(origins)), per_block)
    side = rng.integers(0, 4, len(block))
    t = rng.uniform(0.15, 0.85, len(block)) * BLOCK
    mid = SIDEWALK / 2 + rng.uniform(-0.8, 0.8, len(block))
    local = np.select(
        [side[:, None] == 0, side[:, None] == 1, side[:, None] == 2],
        [np.c_[t, mid], np.c_[t, BLOCK - mid], np.c_[mid, t]],
        np.c_[BLOCK - mid, t],
    )
    spots = origins[block] + local
    yaw = rng.uniform(0.0, 360.0, len(block))
    group = tree.add("People", city)
    bodies, heads = [], []
    for k in range(len(spots)):
        person = tree.add(f"Pedestrian_{k}", group)
        bodies.append(tree.add("Body", person))
        heads.append(tree.add("Head", person))
    count = len(spots)
    builder.add_instances(
        box_template(),
        np.array(bodies),
        np.c_[spots, np.full(count, CURB + 0.65)],
        np.tile([0.45, 0.3, 1.3], (count, 1)),
        yaw,
    )
    builder.add_instances(
        sphere_template(0),
        np.array(heads),
        np.c_[spots, np.full(count, CURB + 1.45)],
        np.full((count, 3), 0.12),
    )


def _add_detailed_surfaces(
    builder: MeshBuilder, budget: int, buildings: dict[str, np.ndarray], ground: int, extent: float
) -> None:
    """Spend what the budget has left on tessellated building walls (most) and ground (the rest)."""
    remaining = max(budget - builder.triangle_count, 0)
    walls = 4 * len(buildings["walls"])
    cells = max(1.0, 0.85 * remaining / (2.0 * walls))
    nu = max(1, int(round(np.sqrt(cells))))
    nv = max(1, int(round(cells / nu)))
    corner, size, height = buildings["corner"], buildings["size"], buildings["height"]
    zero = np.zeros(len(corner))
    w, d = size[:, 0], size[:, 1]
    wall_corners = [
        np.c_[corner, zero],
        np.c_[corner + np.c_[w, zero], zero],
        np.c_[corner + size, zero],
        np.c_[corner + np.c_[zero, d], zero],
    ]
    wall_edges = [
        np.c_[w, zero, zero],
        np.c_[zero, d, zero],
        np.c_[-w, zero, zero],
        np.c_[zero, -d, zero],
    ]
    up = np.c_[zero, zero, height]
    for start, edge in zip(wall_corners, wall_edges):
        builder.add_quads(start, edge, up, buildings["walls"], nu, nv)
    left = max(budget - builder.triangle_count, 2)
    cells_per_side = max(1, int(round(np.sqrt(left / 2.0))))
    builder.add_quads(
        [0.0, 0.0, 0.0],
        [extent, 0, 0],
        [0, extent, 0],
        np.array([ground]),
        cells_per_side,
        cells_per_side,
    )
