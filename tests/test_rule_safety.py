"""Names and patterns that would overflow the matcher's stack, and the per-object label cache."""

import numpy as np
import pytest

from support.meshes import available_cpus, build, cpu_affinity, scan_labels, strip_mesh, strip_rays
from support.reliability import on_thread

LONG_NAME_LIMIT = 16384


def many_rays_on_triangle_zero(count):
    origins = np.tile(np.array([0.25, 0.25, 0], np.float32), (count, 1))
    return origins, np.tile(np.array([0, 0, 1], np.float32), (count, 1))


@pytest.mark.parametrize("rays", [1, 300])
@pytest.mark.parametrize("pattern", ["^(a|b)*c", "^(a|b|c|d|e|f|g|h)*z", "^.*c$"])
def test_names_up_to_the_limit_are_searched_without_overflow(pattern, rays):
    # The default matcher recursed once per character: a name of 16,000 bytes against such
    # patterns overflowed an 8 MB thread stack and killed the process. (Anchored patterns keep the
    # search linear, so the test stays quick.)
    lidar = build(*strip_mesh([0]))
    lidar.set_semantics([{"id": 0, "name": "a" * 16000}])
    lidar.set_class_rules([{"label": 3, "Parent": pattern}, {"label": 4}])
    result = lidar.scan_with_info(*many_rays_on_triangle_zero(rays))
    assert (result[:, 4] == 4).all()


@pytest.mark.parametrize("rays", [1, 300])
def test_megabyte_name_raises_a_clear_error_on_both_paths(rays):
    lidar = build(*strip_mesh([0, 1]))
    lidar.set_semantics([{"id": 0, "name": "a" * (1 << 20)}, {"id": 1, "name": "short"}])
    lidar.set_class_rules([{"label": 3, "Parent": "(a|b)*c"}])
    with pytest.raises(RuntimeError) as raised:
        lidar.scan_with_info(*many_rays_on_triangle_zero(rays))
    assert str(raised.value) == (
        f"object name of {1 << 20} bytes is longer than the {LONG_NAME_LIMIT} bytes that class "
        "rule patterns are searched in"
    )
    # Only scans that hit that object fail, and the Lidar stays usable.
    origins, dirs = strip_rays(2)
    assert int(lidar.scan_with_info(origins[1:], dirs[1:])[0, 4]) == -1
    with pytest.raises(RuntimeError):
        lidar.scan_with_info(*many_rays_on_triangle_zero(rays))


def test_long_name_without_patterns_is_fine():
    lidar = build(*strip_mesh([0]))
    lidar.set_semantics([{"id": 0, "name": "a" * (1 << 20)}])
    lidar.set_class_rules([{"id": 5, "label": "a" * (1 << 20)}])
    assert scan_labels(lidar, 1) == [5]


def test_deeply_nested_pattern_is_refused_at_load():
    lidar = build(*strip_mesh([0]))
    with pytest.raises(RuntimeError, match="^class rule pattern nests groups 20000 deep"):
        lidar.set_class_rules([{"label": 1}, {"label": 2, "Parent": "(" * 20000 + "a" + ")" * 20000}])
    lidar.set_semantics([{"id": 0, "name": "x"}])
    assert scan_labels(lidar, 1) == [1]
    lidar.set_class_rules([{"label": 2, "Parent": "(" * 200 + "x" + ")" * 200}])
    assert scan_labels(lidar, 1) == [2]


def test_back_references_fail_to_compile():
    lidar = build(*strip_mesh([0]))
    with pytest.raises(RuntimeError):
        lidar.set_class_rules([{"label": 2, "Parent": r"(a)\1"}])


@pytest.mark.parametrize(
    "change, labels",
    [
        (lambda l: l.set_semantics([{"id": 0, "name": "Pole"}, {"id": 1, "name": "Tree"}]), [6, 5]),
        (lambda l: l.set_class_rules([{"label": 8, "Parent": "Car"}]), [8, 3]),
        (lambda l: l.set_object_class_map({3: 30}), [5, 30]),
        (lambda l: l.set_class_rules([{"label": 9, "object_class_id": 3}, {"label": 5}]), [9, 9]),
    ],
)
def test_every_configuration_change_reaches_later_scans(change, labels):
    lidar = build(*strip_mesh([0, 1]))
    lidar.set_semantics([{"id": 0, "name": "Car"}, {"id": 1, "name": "Sign", "class_id": 3}])
    lidar.set_class_rules([{"label": 6, "Parent": "Pole"}, {"label": 5}])
    assert scan_labels(lidar, 2) == [5, 3]
    change(lidar)
    assert scan_labels(lidar, 2) == labels


def test_cached_labels_count_every_hit():
    with cpu_affinity(min(4, available_cpus())):
        lidar = build(*strip_mesh([0, 1]))
    lidar.set_semantics([{"id": 0, "name": "Car"}, {"id": 1, "name": "Sign", "class_id": 3}])
    lidar.set_class_rules([{"label": 6, "Parent": "Car"}])
    origins, dirs = strip_rays(2)
    for _ in range(3):
        lidar.scan_with_info(np.repeat(origins, 500, axis=0), np.repeat(dirs, 500, axis=0))
    stats = lidar.get_and_reset_stats()
    assert stats["regex_match"] == 1500
    assert stats["object_src"] == stats["object_direct"] == 1500


TOO_LARGE = "needs more than the 4096 automaton states that a pattern may have"

LARGE_PATTERNS = {
    "long literal": "a" * 95_000,
    "long alternation": "|".join(["Car"] * 5_000),
    "many classes": "[ab]" * 5_000,
    "many groups": "(a)" * 5_000,
    "nested braces": "((a{1,30}){1,30}){1,30}$",
    "empty branches repeated": "(?:|a){5000}",
}


@pytest.mark.parametrize("stack_size", [0, 1 << 20, 256 << 10], ids=["main", "1MiB", "256KiB"])
@pytest.mark.parametrize("shape", LARGE_PATTERNS)
def test_patterns_too_large_to_compile_safely_are_refused_at_load(shape, stack_size):
    # One plain pattern of 95,000 characters (20,000 on a thread of 1 MiB) overflowed the stack
    # while it compiled: the compiler recurses once per term of a concatenation.
    lidar = build(*strip_mesh([0]))
    lidar.set_semantics([{"id": 0, "name": "Car"}])
    rules = [{"label": 1}, {"label": 2, "Parent": LARGE_PATTERNS[shape]}]
    if stack_size:
        error = on_thread(stack_size, lambda: lidar.set_class_rules(rules))
    else:
        with pytest.raises(RuntimeError) as raised:
            lidar.set_class_rules(rules)
        error = raised.value
    pattern = LARGE_PATTERNS[shape]
    head = pattern if len(pattern) <= 40 else pattern[:40] + "..."
    assert isinstance(error, RuntimeError)
    assert str(error) == f"class rule 1: pattern '{head}' of {len(pattern)} bytes {TOO_LARGE}"
    assert scan_labels(lidar, 1) == [1]


@pytest.mark.parametrize("stack_size", [1 << 20, 256 << 10, 64 << 10])
@pytest.mark.parametrize("pattern", ["|".join(["Truck"] * 500) + "|Car", "(?:|x){600}Car", "Ca" + "r?" * 1300])
def test_the_largest_patterns_compile_and_search_on_small_stacks(pattern, stack_size):
    # The matcher recurses once per branch of an alternation: on a small stack the search runs on
    # a thread of its own, as does the compiler for a long text.
    lidar = build(*strip_mesh([0]))
    lidar.set_semantics([{"id": 0, "name": "Car" * 100}])

    def load_and_scan():
        lidar.set_class_rules([{"label": 2, "Parent": pattern}, {"label": 3, "Parent": "a" * 4000}])
        return scan_labels(lidar, 1)

    assert on_thread(stack_size, load_and_scan) == [2]


SLOW = "steps that a search may take"


@pytest.mark.parametrize("pattern", ["(a|b)*c", "(a*)*b", "(.*){1,40}x", "((a{1,10}){1,10}){1,10}$"])
@pytest.mark.parametrize("rays", [1, 300])
def test_a_search_that_takes_too_long_fails_naming_the_pattern_and_the_object(pattern, rays):
    # ((a{1,30}){1,30}){1,30}$ on a name of 101 characters made a one-ray scan take 12 s.
    lidar = build(*strip_mesh([0, 1]))
    lidar.set_semantics([{"id": 7, "name": "a" * 16000}, {"id": 1, "name": "short"}])
    lidar.set_class_rules([{"label": 3, "Parent": pattern}, {"label": 4}])
    with pytest.raises(RuntimeError) as raised:
        lidar.scan_with_info(*many_rays_on_triangle_zero(rays))
    assert str(raised.value) == (
        f"searching class rule pattern '{pattern}' in the name '{'a' * 40}...' (16000 bytes) of "
        f"object 7 takes more than the 20000000 {SLOW}"
    )
    # Only scans that hit that object fail; the same rules on a short name are quick.
    origins, dirs = strip_rays(2)
    assert int(lidar.scan_with_info(origins[1:], dirs[1:])[0, 4]) == 4
    lidar.set_semantics([{"id": 7, "name": "a" * 100}])
    assert scan_labels(lidar, 1)[0] in (3, 4)


SLOW_NAME = "a" * 16000


@pytest.mark.parametrize("pattern, found_first", [("(a|b)*c", "xc"), ("(a*)*b", "b")])
def test_a_name_too_slow_to_search_fails_the_objects_below_it_and_no_others(pattern, found_first):
    # Only searches that returned were remembered: the search of a name that ran out of its steps
    # ran again, for half a second, for every object below that name, in every setter call. A
    # thousand children of one such name kept set_semantics busy for 75 s, deaf to Ctrl-C.
    children = 2000
    # Two objects bear the slow name (the children's parent is the second); one child's own name
    # is found before its parent is searched, and one object lies outside the slow chains.
    objects = [{"id": 50, "name": SLOW_NAME}, {"id": 70, "name": SLOW_NAME}]
    objects += [{"id": 1000 + i, "name": f"part_{i}", "parent": SLOW_NAME} for i in range(children)]
    objects += [{"id": 9, "name": found_first, "parent": SLOW_NAME}, {"id": 8, "name": "other"}]
    lidar = build(*strip_mesh(range(len(objects))))
    lidar.set_class_rules([{"label": 3, "Parent": pattern}, {"label": 4}])
    lidar.set_semantics(objects)
    origins, dirs = strip_rays(len(objects))

    def scan(first, count=1):
        rows = lidar.scan_with_info(origins[first : first + count], dirs[first : first + count])
        return [int(v) for v in rows[:, 4]]

    for position, named in [(0, 50), (1, 70), (2, 70), (1 + children, 70)]:
        with pytest.raises(RuntimeError) as raised:
            scan(position)
        assert str(raised.value) == (
            f"searching class rule pattern '{pattern}' in the name '{'a' * 40}...' (16000 bytes) "
            f"of object {named} takes more than the 20000000 {SLOW}"
        )
    assert scan(2 + children, 2) == [3, 4]


DEEP = 200_000
MIDDLE = DEEP // 2
# Positions to hit: both ends, and both sides of the middle object.
HIT = [0, 1, MIDDLE - 1, MIDDLE, MIDDLE + 1, DEEP - 2, DEEP - 1]


def deep_tree(shape, middle, far):
    # Object i is the child of object i + 1; in a cycle the last is the child of the first.
    objects = [{"id": i, "name": f"n{i}", "parent": f"n{i + 1}"} for i in range(DEEP)]
    objects[MIDDLE - 1]["parent"] = objects[MIDDLE]["name"] = middle
    objects[DEEP - 2]["parent"] = objects[DEEP - 1]["name"] = far
    objects[DEEP - 1]["parent"] = "n0" if shape == "cycle" else None
    return objects


def below_middle(shape, near, beyond):
    """Per hit: `near` for the objects whose chain reaches the middle, `beyond` for the others."""
    return [near if shape == "cycle" or i <= MIDDLE else beyond for i in HIT]


@pytest.mark.parametrize("shape", ["chain", "cycle"])
@pytest.mark.parametrize(
    "rules, middle, far, expected",
    [
        ([{"label": 5, "Parent": "^root$"}], "mid", "root", lambda shape: [5] * len(HIT)),
        ([{"label": 5, "Parent": "^none$"}], "mid", "root", lambda shape: [-1] * len(HIT)),
        ([{"label": 5, "Parent": "^mid$"}], "mid", "root", lambda s: below_middle(s, 5, -1)),
        ([{"label": 5, "Exclude": ["^mid$"]}, {"label": 4}], "mid", "root",
         lambda s: below_middle(s, 4, 5)),
        ([{"id": 6, "label": "root"}], "mid", "root", lambda shape: [6] * len(HIT)),
        ([{"id": 6, "label": "none"}], "mid", "root", lambda shape: [-1] * len(HIT)),
        ([{"id": 6, "label": "mid"}], "mid", "root", lambda s: below_middle(s, 6, -1)),
        # The far object's name runs out of steps: a chain that reaches it before the middle
        # object (which the pattern is found in) fails, naming the far object, also in a cycle.
        ([{"label": 5, "Parent": "(a|b)*c"}], "mid_c", SLOW_NAME,
         lambda shape: below_middle("chain", 5, "fails")),
    ],
    ids=["found at the far end", "found nowhere", "found in the middle", "excluded in the middle",
         "legacy name at the far end", "legacy name nowhere", "legacy name in the middle",
         "failing at the far end"],
)
def test_deep_chains_and_long_cycles_are_walked_once_per_pattern(shape, rules, middle, far,
                                                                 expected):
    # Every object's walk went the whole way up its chain, for every pattern and legacy name: the
    # setters took time growing with the square of a chain's depth, 55 s for a cycle of 160,000.
    lidar = build(*strip_mesh(HIT))
    lidar.set_class_rules(rules)
    lidar.set_semantics(deep_tree(shape, middle, far))
    origins, dirs = strip_rays(len(HIT))
    labels = []
    for i in range(len(HIT)):
        try:
            labels.append(int(lidar.scan_with_info(origins[i : i + 1], dirs[i : i + 1])[0, 4]))
        except RuntimeError as error:
            assert str(error) == (
                "searching class rule pattern '(a|b)*c' in the name "
                f"'{'a' * 40}...' (16000 bytes) of object {DEEP - 1} takes more than the "
                f"20000000 {SLOW}"
            )
            labels.append("fails")
    assert labels == expected(shape)


def test_the_city_rules_and_typical_patterns_label_as_before():
    lidar = build(*strip_mesh([0, 1, 2]))
    lidar.set_semantics([
        {"id": 0, "name": "Street_12"}, {"id": 1, "name": "Car_7", "parent": "Street_12"},
        {"id": 2, "name": "Lamp_post_" + "x" * 200, "parent": "Street_12"},
    ])
    lidar.set_class_rules([
        {"label": 5, "Parent": r"^Car_\d+$"}, {"label": 6, "Parents": [r"(?:Lamp|Pole)_", "Street"]},
        {"label": 8, "Parent": "^Street", "Exclude": ["Car", "Lamp"]},
    ])
    assert scan_labels(lidar, 3) == [8, 5, 6]


def test_korvex_scan_reports_a_pattern_too_large_as_its_error_line(tmp_path):
    # korvex-scan --rules with such a pattern died of SIGSEGV (exit 139).
    import json
    import os
    import pathlib
    import subprocess
    import sys

    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps([{"label": 1, "Parent": "a" * 95_000}]))
    repo = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(repo), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run(
        [sys.executable, "-m", "korvex_tools", "--city", "--triangles", "10000", "--rules", str(rules),
         "--out", str(tmp_path / "out")],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120,
    )
    assert done.returncode == 1
    assert done.stderr.startswith("korvex-scan: error: ") and done.stderr.count("\n") == 1
    assert TOO_LARGE in done.stderr
