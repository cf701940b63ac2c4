"""Names and patterns that would overflow the matcher's stack, and the per-object label cache."""

import numpy as np
import pytest

from support.meshes import available_cpus, build, cpu_affinity, scan_labels, strip_mesh, strip_rays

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
