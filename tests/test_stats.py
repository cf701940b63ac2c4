"""The statistics read-out: key order, histogram bins, reset, and the sums that must hold."""

import numpy as np
import pytest

from support.meshes import (
    available_cpus,
    bits,
    build,
    cpu_affinity,
    probe_labels,
    rays_toward_wall,
    strip_mesh,
    strip_rays,
    wall_mesh,
)

pytestmark = pytest.mark.quick

KEYS = [
    "total_hits", "face_src", "face_via_rule", "face_via_map", "face_direct", "object_src",
    "object_via_rule", "object_via_map", "object_direct", "regex_match", "legacy_match",
    "unclassified", "default_applied", "label_hist",
]
OUTCOMES = [
    "face_via_rule", "face_via_map", "face_direct", "object_via_rule", "object_via_map",
    "object_direct", "regex_match", "legacy_match", "unclassified",
]


def test_keys_in_order_and_reset(probe):
    assert list(probe.get_and_reset_stats()) == KEYS
    probe_labels(probe)
    first = probe.get_and_reset_stats()
    assert list(first) == KEYS and first["total_hits"] == 5
    second = probe.get_and_reset_stats()
    assert second.pop("label_hist") == {} and set(second.values()) == {0}


def check_sums(stats, result):
    hits = int((~np.isnan(result[:, 0])).sum())
    assert stats["total_hits"] == hits
    assert sum(stats["label_hist"].values()) == hits
    assert sum(stats[k] for k in OUTCOMES) == hits
    assert stats["face_src"] == stats["face_via_rule"] + stats["face_via_map"] + stats["face_direct"]
    assert stats["object_src"] == (
        stats["object_via_rule"] + stats["object_via_map"] + stats["object_direct"]
    )
    assert list(stats["label_hist"]) == sorted(stats["label_hist"])
    assert all(count > 0 for count in stats["label_hist"].values())


def test_sums_hold_across_scans(probe):
    probe.set_class_rules([{"label": 300, "Parent": "Wheel"}, {"id": 0, "label": "Car"},
                           {"label": 4, "class_id": 2, "Parent": "^$"}, {"default_label": 6}])
    probe.set_object_class_map({9: 0})
    results = [probe.scan_with_info(*strip_rays(5)) for _ in range(3)]
    origins, dirs = strip_rays(5)
    origins[::2, 2] = 10  # these start behind the mesh and miss
    results.append(probe.scan_with_info(origins, dirs))
    stats = probe.get_and_reset_stats()
    check_sums(stats, np.concatenate(results))
    # Street: unclassified (bin 0); Car: legacy 0 -> default 6; Wheel: 300 (bin 255);
    # Nine: object map 0 -> 6; face class 2: rule 4.
    assert stats["label_hist"] == {0: 3, 4: 3, 6: 8, 255: 3}
    assert stats["default_applied"] == 8


@pytest.mark.parametrize("default, applied", [(5, 2), (-1, 0)])
def test_default_applied_counts_every_final_default(default, applied):
    lidar = build(*strip_mesh([0, 1]))
    lidar.set_semantics([{"id": 0, "name": "zero", "class_id": 5}, {"id": 1, "name": "one"}])
    lidar.set_class_rules([{"label": 0, "Parent": "one"}, {"default_label": default}])
    lidar.scan_with_info(*strip_rays(2))
    assert lidar.get_and_reset_stats()["default_applied"] == applied


@pytest.mark.skipif(available_cpus() < 2, reason="the parallel path needs two CPUs")
def test_parallel_scan_counts_like_serial():
    def labelled_wall():
        # Triangle 0 is the wall, by a rule on its name; triangle 1 a door of class 4 inside it.
        lidar = build(*wall_mesh())
        lidar.set_semantics([{"id": 0, "name": "Wall"},
                             {"id": 1, "name": "Door", "parent": "Wall", "class_id": 4}])
        lidar.set_class_rules([{"label": 7, "Parent": "^Wall$"}, {"default_label": 1}])
        return lidar

    origins, dirs = rays_toward_wall(5000)
    origins[::7, 2] = 10  # these start behind the wall and miss
    with cpu_affinity(1):
        serial = labelled_wall()  # a pool of one thread: every batch is cast serially
    pooled = labelled_wall()
    expected = serial.scan_with_info(origins, dirs)
    result = pooled.scan_with_info(origins, dirs)
    assert bits(result).tobytes() == bits(expected).tobytes()
    stats = pooled.get_and_reset_stats()
    assert stats == serial.get_and_reset_stats()
    check_sums(stats, result)
    assert stats["regex_match"] > 0 and stats["object_direct"] > 0
    assert set(stats["label_hist"]) == {4, 7}


def test_stats_live_per_lidar():
    a = build(*wall_mesh())
    b = build(*wall_mesh())
    a.scan_with_info([[1, 2, 0]], [[0, 0, 1]])
    assert b.get_and_reset_stats()["total_hits"] == 0
    assert a.get_and_reset_stats()["total_hits"] == 1
