"""The label cascade, one hit at a time: each case gives the label and the counters it must move."""

import pytest

from support.meshes import build, strip_mesh, strip_rays

pytestmark = pytest.mark.quick

# Objects of a one-triangle scene: Street > Car > Wheel, and Sign with class 5.
TREE = [
    {"id": 0, "name": "Street"},
    {"id": 1, "name": "Car", "parent": "Street"},
    {"id": 2, "name": "Wheel", "parent": "Car"},
    {"id": 3, "name": "Sign", "class_id": 5},
]


def case(object_id, label, counters, face=None, rules=(), face_map=None, object_map=None, tree=TREE):
    return pytest.param(
        dict(object_id=object_id, face=face, rules=list(rules), face_map=face_map or {},
             object_map=object_map or {}, tree=tree),
        label,
        counters,
    )


CASES = {
    "face direct": case(2, 3, ["face_src", "face_direct"], face=3),
    "face rule general": case(2, 7, ["face_src", "face_via_rule"], face=3,
                              rules=[{"label": 7, "class_id": 3}]),
    "face rule face scope": case(2, 7, ["face_src", "face_via_rule"], face=3,
                                 rules=[{"label": 7, "face_class_id": 3}]),
    "object-scope rule skipped on face": case(2, 3, ["face_src", "face_direct"], face=3,
                                              rules=[{"label": 7, "object_class_id": 3}]),
    "negative face rule falls to map": case(
        2, 30, ["face_src", "face_via_map"], face=3,
        rules=[{"label": -1, "class_id": 3}, {"label": 9, "class_id": 3}], face_map={3: 30}),
    "face map -1 is a map hit": case(2, -1, ["face_src", "face_via_map"], face=3,
                                     face_map={3: -1}),
    "face path ignores a bad object": case(99, 3, ["face_src", "face_direct"], face=3),
    "face class 0 falls to object": case(3, 5, ["object_src", "object_direct"], face=0),
    "object direct": case(3, 5, ["object_src", "object_direct"]),
    "object rule": case(3, 8, ["object_src", "object_via_rule"],
                        rules=[{"label": 8, "object_class_id": 5}]),
    "face-scope rule skipped on object": case(3, 5, ["object_src", "object_direct"],
                                              rules=[{"label": 8, "face_class_id": 5}]),
    "object map": case(3, 50, ["object_src", "object_via_map"], object_map={5: 50}),
    "object map uses its own table": case(3, 5, ["object_src", "object_direct"],
                                          face_map={5: 50}),
    "object id -1": case(-1, -1, ["unclassified"], rules=[{"label": 4}]),
    "object id == count": case(4, -1, ["unclassified"], rules=[{"label": 4}]),
    "no semantics": case(0, -1, ["unclassified"], tree=[], rules=[{"label": 4}]),
    "catch-all flexible rule": case(0, 4, ["regex_match"], rules=[{"label": 4, "class_id": 77}]),
    "rule by ancestor name": case(2, 6, ["regex_match"], rules=[{"label": 6, "Parent": "^street$"}]),
    "negative match ends flexible rules": case(
        2, 11, ["legacy_match"],
        rules=[{"label": -3, "Parent": "Car"}, {"label": 6}, {"id": 11, "label": "Street"}]),
    "legacy by grandparent": case(2, 12, ["legacy_match"], rules=[{"id": 12, "label": "Street"}]),
    "legacy rule order beats chain order": case(
        2, 13, ["legacy_match"],
        rules=[{"id": 13, "label": "Street"}, {"id": 14, "label": "Wheel"}]),
    "legacy exact bytes only": case(2, -1, ["unclassified"],
                                    rules=[{"id": 1, "label": "car"}, {"id": 2, "label": "Ca"}]),
    "rule label 0 stays 0": case(1, 0, ["regex_match"], rules=[{"label": 0, "Parent": "Car"}]),
}


@pytest.mark.parametrize("config, label, counters", CASES.values(), ids=CASES.keys())
def test_cascade(config, label, counters):
    lidar = build(*strip_mesh([config["object_id"]]))
    lidar.set_semantics(config["tree"])
    if config["face"] is not None:
        lidar.set_prim_class_ids([config["face"]])
    lidar.set_class_rules(config["rules"])
    lidar.set_face_class_map(config["face_map"])
    lidar.set_object_class_map(config["object_map"])
    row = lidar.scan_with_info(*strip_rays(1))[0]
    assert row[4] == label
    stats = lidar.get_and_reset_stats()
    moved = {key for key, value in stats.items() if key not in ("total_hits", "label_hist") and value}
    assert moved == set(counters)
    assert stats["total_hits"] == 1


@pytest.mark.parametrize(
    "resolved_rules, default, label, applied, bin_",
    [
        ([{"label": 0}], 7, 7, 1, 7),
        ([], 7, -1, 0, 0),
        ([{"label": 7}], 7, 7, 1, 7),
        ([{"label": 0}], -1, 0, 0, 0),
        ([{"label": 300}], -1, 300, 0, 255),
    ],
)
def test_default_label_step(resolved_rules, default, label, applied, bin_):
    lidar = build(*strip_mesh([0]))
    lidar.set_semantics([{"id": 0, "name": "x"}])
    lidar.set_class_rules(resolved_rules + [{"default_label": default}])
    assert lidar.scan_with_info(*strip_rays(1))[0, 4] == label
    stats = lidar.get_and_reset_stats()
    assert stats["default_applied"] == applied
    assert stats["label_hist"] == {bin_: 1}
