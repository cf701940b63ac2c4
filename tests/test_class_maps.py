"""Per-triangle class ids and the two class-id maps."""

import numpy as np
import pytest

from support.meshes import CPP_INT, cast_error, probe_labels

pytestmark = pytest.mark.quick

LENGTH_MSG = "prim_class_ids must be length M (tri count)"


@pytest.mark.parametrize(
    "class_ids",
    [np.zeros(4), np.zeros(6), np.zeros((5, 1)), np.zeros((1, 5)), 3],
)
def test_wrong_length_is_refused_and_keeps_the_old_table(probe, class_ids):
    with pytest.raises(RuntimeError) as raised:
        probe.set_prim_class_ids(class_ids)
    assert str(raised.value) == LENGTH_MSG
    assert probe_labels(probe)[4] == 2


def test_zeros_and_negatives_skip_the_face_path(probe):
    probe.set_prim_class_ids([0, 0, 0, -4, 0])
    assert probe_labels(probe) == [-1, -1, -1, 9, -1]


def test_face_class_wins_over_the_object(probe):
    probe.set_prim_class_ids(np.array([1, 1, 1, 1, 1], np.float64))
    assert probe_labels(probe) == [1, 1, 1, 1, 1]


@pytest.mark.parametrize(
    "setter, pairs, labels",
    [
        ("set_face_class_map", {2: 20}, [-1, -1, -1, 9, 20]),
        ("set_face_class_map", {9: 90}, [-1, -1, -1, 9, 2]),
        ("set_object_class_map", {9: 90, 2: 20}, [-1, -1, -1, 90, 2]),
        ("set_face_class_map", {2: -1}, [-1, -1, -1, 9, -1]),
        ("set_object_class_map", {True: 0, 9: 0}, [-1, -1, -1, 0, 2]),
    ],
)
def test_maps_remap_their_class_ids(probe, setter, pairs, labels):
    getattr(probe, setter)(pairs)
    assert probe_labels(probe) == labels


def test_second_call_replaces_the_map(probe):
    probe.set_object_class_map({9: 90, 8: 80})
    probe.set_object_class_map({8: 81})
    assert probe_labels(probe)[3] == 9
    probe.set_object_class_map({9: 91})
    probe.set_object_class_map({})
    assert probe_labels(probe)[3] == 9


@pytest.mark.parametrize(
    "pairs, label, unconvertible",
    [
        ({9: 90, 1.5: 3, 2: 20}, 90, float),
        ({9: 90, 3: 1.5}, 90, float),
        ({1: 2, 9: None}, 9, type(None)),
        ({9: 90, 2**31: 1}, 90, int),
        ({"9": 90}, 9, str),
    ],
)
def test_unconvertible_pair_stops_the_load_after_the_earlier_pairs(
    probe, pairs, label, unconvertible
):
    probe.set_object_class_map({9: 1})
    with pytest.raises(RuntimeError) as raised:
        probe.set_object_class_map(pairs)
    assert str(raised.value) == cast_error(unconvertible, CPP_INT)
    assert probe_labels(probe)[3] == label


class Nine:
    """A key that converts to 9 through __index__ but is a dict key of its own, unlike 9.0 or
    np.int64(9), which equal 9 and so replace it in the dict before the module sees the map."""

    def __index__(self):
        return 9


@pytest.mark.parametrize("keys", [(9, Nine()), (Nine(), 9)], ids=["int first", "int last"])
def test_keys_that_convert_equal_keep_the_later_value(probe, keys):
    pairs = dict(zip(keys, (90, 91)))
    assert len(pairs) == 2
    probe.set_object_class_map(pairs)
    assert probe_labels(probe)[3] == 91
