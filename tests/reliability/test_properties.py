"""Properties over random meshes, rays and configurations: the pool gives the serial scan's rows and
counts; the statistics add up; every hit lies on its triangle, nearest along its ray (against a
NumPy ray-triangle reference); labels and counts follow the configuration loaded, also after a load
that failed part-way (against a small Python model of the cascade)."""

import collections
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support.meshes import (
    QUIET_NAN_BITS,
    available_cpus,
    bits,
    build,
    cpu_affinity,
    strip_mesh,
    strip_rays,
)

PROPERTY = settings(
    max_examples=100,
    deadline=None,
    database=None,
    # Nested strategies now and then run past the generator's budget; that says nothing of the code.
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
OUTCOMES = [
    "face_via_rule", "face_via_map", "face_direct", "object_via_rule", "object_via_map",
    "object_direct", "regex_match", "legacy_match", "unclassified",
]
TNEAR = 1e-4

# ----------------------------------------------------------------------------------------------
# Configurations: object trees, rule lists, maps and per-triangle classes, all of them valid.

NAMES = ["Street", "Car", "Wheel", "Tree", "car", "", "ab", "AB", "b"]
common_names = st.sampled_from(NAMES)
names = st.one_of(common_names, common_names, common_names, st.text("abAB", min_size=1, max_size=3))
# Literal letters with optional anchors: ECMAScript and Python's re agree on these.
patterns = st.one_of(
    st.sampled_from(["Car", "car", "^Street$", "eel", "^W", "b$", "a", "Tre", "^$"]),
    st.from_regex(r"\A\^?[abcertAWS]{1,3}\$?\Z"),
)
class_ids = st.integers(-1, 5)
# Mostly no class, so that hits also reach the object and the name paths.
sparse_class_ids = st.one_of(st.just(0), st.just(0), st.just(0), class_ids)
labels = st.one_of(st.integers(-2, 12), st.just(0), st.just(300))


@st.composite
def semantic_objects(draw):
    count = draw(st.integers(1, 7))
    objects = []
    for i in range(count):
        record = {"id": i, "name": draw(names)}
        if draw(st.booleans()):
            record["parent"] = draw(st.one_of(names, st.none()))
        if draw(st.integers(0, 3)) == 0:
            record["class_id"] = draw(class_ids)
            record["class"] = draw(names)
        objects.append(record)
    return objects


@st.composite
def flexible_rule(draw):
    rule = {"label": draw(labels)}
    key = draw(st.sampled_from([None, "face_class_id", "object_class_id", "class_id"]))
    if key:
        rule[key] = draw(st.integers(1, 5))
    if draw(st.booleans()):
        rule["regex_case_insensitive"] = draw(st.booleans())
    for single in ("Parent", "Parent2", "NotParent"):
        if draw(st.booleans()):
            rule[single] = draw(patterns)
    for many in ("Parents", "NotParents", "Exclude"):
        if draw(st.booleans()):
            rule[many] = draw(st.lists(patterns, max_size=2))
    return rule


legacy_rule = st.fixed_dictionaries(
    {"id": st.integers(-1, 20), "label": names}, optional={"search_name": names}
)
default_label = st.fixed_dictionaries({"default_label": st.integers(-1, 6)})
rule_kinds = st.sampled_from([flexible_rule(), flexible_rule(), legacy_rule, legacy_rule, default_label])
rule_lists = st.lists(rule_kinds.flatmap(lambda kind: kind), min_size=1, max_size=5)
class_maps = st.dictionaries(st.integers(1, 5), st.integers(-2, 12), max_size=4)


@st.composite
def configurations(draw, triangles):
    config = {
        "semantics": draw(semantic_objects()),
        "rules": draw(rule_lists),
        "prim_class_ids": draw(st.lists(sparse_class_ids, min_size=triangles, max_size=triangles)),
        "face_map": draw(class_maps),
        "object_map": draw(class_maps),
    }
    if draw(st.booleans()):
        # Every hit by name: no triangle and no object has a class.
        config["prim_class_ids"] = [0] * triangles
        for record in config["semantics"]:
            record.pop("class_id", None)
    return config


def configure(lidar, config):
    lidar.set_semantics(config["semantics"])
    lidar.set_class_rules(config["rules"])
    lidar.set_prim_class_ids(config["prim_class_ids"])
    lidar.set_face_class_map(config["face_map"])
    lidar.set_object_class_map(config["object_map"])


# ----------------------------------------------------------------------------------------------
# The model: what the tables hold after each setter, and the cascade over them.


class Model:
    def __init__(self, triangles):
        self.triangles = triangles
        self.objects, self.parent_index = [], []
        self.flexible, self.legacy, self.default_label = [], [], -1
        self.prim_class_ids, self.face_map, self.object_map = [], {}, {}

    def set_semantics(self, elements, loaded=None):
        """`loaded` elements were read before a failure; then the indices stay as they were."""
        self.objects = [(e["name"].encode(), e.get("class_id", 0)) for e in elements[:loaded]]
        if loaded is None:
            last = {name: i for i, (name, _) in enumerate(self.objects)}
            parents = [(e.get("parent") or "").encode() for e in elements]
            self.parent_index = [last.get(parent, -1) for parent in parents]

    def set_class_rules(self, elements, loaded=None):
        self.flexible, self.legacy, self.default_label = [], [], -1
        for e in elements[:loaded]:
            if "default_label" in e:
                self.default_label = e["default_label"]
            elif "id" in e and isinstance(e["label"], str):
                self.legacy.append((e["id"], (e.get("search_name") or e["label"]).encode()))
            else:
                self.flexible.append(self.flexible_record(e))

    @staticmethod
    def flexible_record(e):
        scope, class_id = "general", e.get("class_id")
        if "face_class_id" in e:
            scope, class_id = "face", e["face_class_id"]
        if "object_class_id" in e:
            scope, class_id = "object", e["object_class_id"]
        flags = re.IGNORECASE if e.get("regex_case_insensitive", True) else 0

        def compiled(keys):
            texts = []
            for key in keys:
                value = e.get(key)
                texts += value if isinstance(value, list) else [value] if value else []
            return [re.compile(text.encode(), flags) for text in texts if text]

        parents = compiled(["Parent", "Parent2", "Parents"])
        exclusions = compiled(["NotParent", "NotParents", "Exclude"])
        return e["label"], class_id, scope, parents, exclusions

    def chain(self, position):
        names, i = [], position
        for _ in range(len(self.objects)):
            if not 0 <= i < len(self.objects):
                break
            names.append(self.objects[i][0])
            if i >= len(self.parent_index):
                break
            i = self.parent_index[i]
        return names

    def class_rule(self, class_id, scope):
        for label, rule_class, rule_scope, _, _ in self.flexible:
            if rule_class == class_id and rule_scope in ("general", scope):
                return label
        return -1

    def class_path(self, class_id, scope, class_map, counts):
        counts[f"{scope}_src"] += 1
        label = self.class_rule(class_id, scope)
        if label >= 0:
            return label, f"{scope}_via_rule"
        if class_id in class_map:
            return class_map[class_id], f"{scope}_via_map"
        return class_id, f"{scope}_direct"

    def resolve(self, object_id, prim_id, counts):
        if prim_id < len(self.prim_class_ids) and self.prim_class_ids[prim_id] > 0:
            return self.class_path(self.prim_class_ids[prim_id], "face", self.face_map, counts)
        if not 0 <= object_id < len(self.objects):
            return -1, "unclassified"
        if self.objects[object_id][1] > 0:
            return self.class_path(self.objects[object_id][1], "object", self.object_map, counts)
        chain = self.chain(object_id)
        for label, _, _, parents, exclusions in self.flexible:
            found = [any(p.search(name) for name in chain) for p in parents]
            excluded = any(p.search(name) for p in exclusions for name in chain)
            if all(found) and not excluded:
                if label < 0:
                    break
                return label, "regex_match"
        for rule_id, match_name in self.legacy:
            if match_name and match_name in chain:
                return rule_id, "legacy_match"
        return -1, "unclassified"

    def scan(self, object_ids):
        """The label column and the statistics of one hit on each triangle."""
        counts, column = collections.Counter(), []
        for prim_id, object_id in enumerate(object_ids):
            label, outcome = self.resolve(object_id, prim_id, counts)
            counts[outcome] += 1
            if label == 0 and self.default_label >= 0:
                label = self.default_label
            counts["total_hits"] += 1
            counts["default_applied"] += self.default_label >= 0 and label == self.default_label
            counts[("bin", min(max(label, 0), 255))] += 1
            column.append(label)
        return column, counts


def observed_counts(stats):
    counts = collections.Counter({key: value for key, value in stats.items() if key != "label_hist"})
    counts.update({("bin", bin_): count for bin_, count in stats["label_hist"].items()})
    return +counts


TRIANGLES = 16


@st.composite
def object_id_lists(draw):
    return draw(st.lists(st.integers(-1, 7), min_size=TRIANGLES, max_size=TRIANGLES))


def scanned(lidar):
    return [int(label) for label in lidar.scan_with_info(*strip_rays(TRIANGLES))[:, 4]]


@PROPERTY
@given(object_ids=object_id_lists(), config=configurations(TRIANGLES))
def test_labels_and_counts_follow_the_configuration(object_ids, config):
    lidar = build(*strip_mesh(object_ids))
    configure(lidar, config)
    model = Model(TRIANGLES)
    model.set_semantics(config["semantics"])
    model.set_class_rules(config["rules"])
    model.prim_class_ids = config["prim_class_ids"]
    model.face_map, model.object_map = config["face_map"], config["object_map"]
    column, counts = model.scan(object_ids)
    assert scanned(lidar) == column
    assert observed_counts(lidar.get_and_reset_stats()) == +counts


# Elements that end each setter's load, with the error they raise.
FAILING_OBJECTS = [({"id": 1.5, "name": "x"}, RuntimeError), ({"id": 2}, KeyError), (7, TypeError)]
FAILING_RULES = [
    ({"label": 2, "Parent": "("}, RuntimeError),
    ({"Parent": "a"}, RuntimeError),
    ({"label": 1, "face_class_id": "x"}, RuntimeError),
    ([("label", 1), ("Parents", ["a", None])], RuntimeError),
]


@PROPERTY
@given(
    object_ids=object_id_lists(),
    before=configurations(TRIANGLES),
    after=configurations(TRIANGLES),
    data=st.data(),
)
def test_a_failed_load_leaves_what_the_elements_before_it_loaded(object_ids, before, after, data):
    lidar = build(*strip_mesh(object_ids))
    configure(lidar, before)
    model = Model(TRIANGLES)
    model.set_semantics(before["semantics"])
    model.prim_class_ids = before["prim_class_ids"]

    objects = list(after["semantics"])
    at = data.draw(st.integers(0, len(objects)))
    bad, error = data.draw(st.sampled_from(FAILING_OBJECTS))
    with pytest.raises(error):
        lidar.set_semantics(objects[:at] + [bad] + objects[at:])
    model.set_semantics(objects, loaded=at)

    rules = list(after["rules"])
    at = data.draw(st.integers(0, len(rules)))
    bad, error = data.draw(st.sampled_from(FAILING_RULES))
    with pytest.raises(error):
        lidar.set_class_rules(rules[:at] + [bad] + rules[at:])
    model.set_class_rules(rules, loaded=at)

    for setter, key in (("set_face_class_map", "face_map"), ("set_object_class_map", "object_map")):
        pairs = list(after[key].items())
        at = data.draw(st.integers(0, len(pairs)))
        with pytest.raises(RuntimeError):
            getattr(lidar, setter)(dict(pairs[:at] + [(6, 0.5)] + pairs[at:]))
        setattr(model, key, dict(pairs[:at]))

    with pytest.raises(RuntimeError):
        lidar.set_prim_class_ids(after["prim_class_ids"][:-1])

    column, counts = model.scan(object_ids)
    assert scanned(lidar) == column
    assert observed_counts(lidar.get_and_reset_stats()) == +counts


# ----------------------------------------------------------------------------------------------
# Geometry: random triangles and rays, the parallel path and a NumPy reference.


Scene = collections.namedtuple("Scene", "seed triangles rays")


def scenes(min_rays=1):
    return st.builds(Scene, st.integers(0, 2**32 - 1), st.integers(1, 12),
                     st.integers(min_rays, min_rays + 300))


def scene_arrays(scene):
    """(vertices, indices, origins, dirs): random triangles in [-5, 5]^3, and rays that are aimed at
    a point inside a triangle half of the time, with directions of varied length."""
    rng = np.random.default_rng(scene.seed)
    vertices = rng.uniform(-5, 5, (3 * scene.triangles, 3)).astype(np.float32)
    indices = np.arange(3 * scene.triangles, dtype=np.uint32).reshape(-1, 3)
    origins = rng.uniform(-6, 6, (scene.rays, 3))
    weights = rng.dirichlet([1, 1, 1], scene.rays)
    corners = vertices[indices[rng.integers(0, scene.triangles, scene.rays)]]
    aims = np.einsum("rk,rkc->rc", weights, corners)
    random_aims = rng.uniform(-6, 6, (scene.rays, 3))
    aimed = rng.random(scene.rays) < 0.5
    dirs = np.where(aimed[:, None], aims - origins, random_aims - origins)
    dirs *= rng.choice([0.01, 0.5, 1, 30], scene.rays)[:, None]
    return vertices, indices, origins.astype(np.float32), dirs.astype(np.float32)


def stats_add_up(stats, rows):
    hits = int(np.count_nonzero(~(bits(rows) == QUIET_NAN_BITS).all(axis=1)))
    assert stats["total_hits"] == hits
    assert sum(stats[outcome] for outcome in OUTCOMES) == hits
    assert sum(stats["label_hist"].values()) == hits
    for source in ("face", "object"):
        ways = (f"{source}_via_rule", f"{source}_via_map", f"{source}_direct")
        assert stats[f"{source}_src"] == sum(stats[way] for way in ways)


@pytest.mark.skipif(available_cpus() < 2, reason="the parallel path needs two CPUs")
@PROPERTY
@given(scene=scenes(min_rays=256), data=st.data())
def test_pool_gives_the_rows_and_counts_of_the_serial_scan(scene, data):
    vertices, indices, origins, dirs = scene_arrays(scene)
    object_ids = data.draw(st.lists(st.integers(-1, 7), min_size=len(indices), max_size=len(indices)))
    config = data.draw(configurations(len(indices)))
    with cpu_affinity(1):
        serial = build(vertices, indices, object_ids)
    parallel = build(vertices, indices, object_ids)
    configure(serial, config)
    configure(parallel, config)
    serial_rows = serial.scan_with_info(origins, dirs)
    parallel_rows = parallel.scan_with_info(origins, dirs)
    np.testing.assert_array_equal(bits(parallel_rows), bits(serial_rows))
    serial_stats, parallel_stats = serial.get_and_reset_stats(), parallel.get_and_reset_stats()
    assert parallel_stats == serial_stats
    stats_add_up(parallel_stats, parallel_rows)


def reference(vertices, indices, origins, dirs):
    """Per ray and triangle, float64: the ray parameter t and the smallest barycentric coordinate
    of the ray's crossing with the triangle's plane (negative outside it; NaN when parallel)."""
    v0, v1, v2 = (vertices[indices[:, k]].astype(np.float64) for k in range(3))
    o, d = origins.astype(np.float64)[:, None], dirs.astype(np.float64)[:, None]
    e1, e2 = v1 - v0, v2 - v0
    p = np.cross(d, e2)
    det = np.einsum("rmc,mc->rm", p, e1)
    scale = np.linalg.norm(e1, axis=1) * np.linalg.norm(e2, axis=1) * np.linalg.norm(d, axis=2)
    with np.errstate(divide="ignore", invalid="ignore"):
        det = np.where(np.abs(det) > 1e-9 * scale, det, np.nan)
        s = o - v0
        u = np.einsum("rmc,rmc->rm", s, p) / det
        q = np.cross(s, e1)
        v = np.einsum("rmc,rmc->rm", np.broadcast_to(d, q.shape), q) / det
        t = np.einsum("mc,rmc->rm", e2, q) / det
    return t, np.minimum(np.minimum(u, v), 1 - u - v)


@PROPERTY
@given(scene=scenes(), threads=st.sampled_from([1, None]))
def test_every_hit_lies_on_its_triangle_nearest_along_its_ray(scene, threads):
    vertices, indices, origins, dirs = scene_arrays(scene)
    ids = np.arange(len(indices))
    if threads == 1:
        with cpu_affinity(1):
            lidar = build(vertices, indices, ids)
    else:
        lidar = build(vertices, indices, ids)
    rows = lidar.scan_with_info(origins, dirs)
    stats_add_up(lidar.get_and_reset_stats(), rows)

    t, inside = reference(vertices, indices, origins, dirs)
    clear = (inside > 1e-4) & (t > TNEAR * 1.01) & (t < 1e30)
    nearest = np.where(clear, t, np.inf).min(axis=1)
    hit = ~np.isnan(rows[:, 0])
    # A ray that clearly crosses a triangle is reported as a hit.
    assert hit[np.isfinite(nearest)].all()

    rays = np.flatnonzero(hit)
    triangle = rows[rays, 3].astype(int)
    t_hit, inside_hit = t[rays, triangle], inside[rays, triangle]
    # The reported triangle is crossed, beyond tnear, no farther than the nearest clear crossing...
    assert (inside_hit > -1e-3).all() and (t_hit > TNEAR * 0.99).all()
    assert (t_hit <= nearest[rays] * (1 + 1e-4) + 1e-5).all()
    # ...and the row's point is on the ray and in the triangle's plane, within float32 rounding.
    # (Along the ray it may be off by more, where the ray grazes the plane.)
    point = rows[rays, :3].astype(np.float64)
    o, d = origins[rays].astype(np.float64), dirs[rays].astype(np.float64)
    size = 1 + np.linalg.norm(point - o, axis=1)
    off_ray = np.linalg.norm(np.cross(point - o, d), axis=1) / np.linalg.norm(d, axis=1)
    v0, v1, v2 = (vertices[indices[triangle, k]].astype(np.float64) for k in range(3))
    normal = np.cross(v1 - v0, v2 - v0)
    off_plane = np.abs(np.einsum("rc,rc->r", point - v0, normal)) / np.linalg.norm(normal, axis=1)
    assert (off_ray <= 1e-5 * size).all() and (off_plane <= 1e-5 * size).all()
