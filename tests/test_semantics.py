"""The object tree: loading, parent links, partial loads, and get_class_map's two modes."""

import pytest

from support.meshes import CAST_PREFIX, build, scan_labels, strip_mesh

pytestmark = pytest.mark.quick


def objects(*names_and_parents):
    return [{"id": i, "name": n, "parent": p} for i, (n, p) in enumerate(names_and_parents)]


@pytest.fixture
def trio():
    """Three triangles on objects 0, 1, 2; a catch-all legacy rule for the name 'Root'."""
    lidar = build(*strip_mesh([0, 1, 2]))
    lidar.set_class_rules([{"id": 7, "label": "Root"}])
    return lidar


@pytest.mark.parametrize(
    "tree, labels",
    [
        ([], [-1, -1, -1]),
        (objects(("Root", None), ("a", "Root"), ("b", "a")), [7, 7, 7]),
        (objects(("Root", None), ("a", "Nowhere"), ("b", "a")), [7, -1, -1]),
        # Equal names: the index holds the last, and children link to it.
        (objects(("a", None), ("Root", None), ("x", "a"), ("a", "Root")), [-1, 7, 7]),
        # An empty-named object catches every object without a parent, itself included.
        (objects(("x", None), ("Root", None), ("", "Root")), [7, 7, 7]),
        (objects(("Root", "Root"), ("a", "b"), ("b", "a")), [7, -1, -1]),
    ],
)
def test_parent_links(trio, tree, labels):
    trio.set_semantics(tree)
    assert scan_labels(trio, 3) == labels


@pytest.mark.parametrize(
    "element",
    [
        {"id": 0, "name": "n", "class": None},
        {"id": 1.0, "name": "n"},
        {"id": None, "name": "n"},
        {"id": 2**31, "name": "n"},
        {"id": 0, "name": 5},
        {"id": 0, "name": "n", "parent": 5},
        {"id": 0, "name": "n", "class_id": None},
        {"id": 0, "name": "n", "class_id": 1.5},
        {"id": 0, "name": "\udcff"},
    ],
)
def test_unconvertible_values_are_refused(trio, element):
    with pytest.raises(RuntimeError) as raised:
        trio.set_semantics([element])
    assert str(raised.value).startswith(CAST_PREFIX)


@pytest.mark.parametrize(
    "element, exception",
    [({"name": "n"}, KeyError), ({"id": 0}, KeyError), (5, TypeError), ("ab", ValueError)],
)
def test_python_errors_propagate(trio, element, exception):
    with pytest.raises(exception):
        trio.set_semantics([element])


def test_accepted_forms(trio):
    trio.set_semantics(
        [
            {"id": True, "name": b"Root", "class_id": 4, "class": bytearray(b"four")},
            [("id", 1), ("name", "a"), ("parent", "Root")],
            {"id": 2, "name": "b", "parent": b"a", "extra": object()},
        ]
    )
    assert scan_labels(trio, 3) == [4, 7, 7]


def test_failed_load_keeps_earlier_records_and_old_links(trio):
    trio.set_class_rules([])
    trio.set_semantics(objects(("p", None), ("q", "p"), ("r", "q")))
    trio.set_class_rules([{"label": 5, "Parent": "^p$"}])
    assert scan_labels(trio, 3) == [5, 5, 5]
    with pytest.raises(RuntimeError):
        trio.set_semantics(
            [{"id": 0, "name": "x", "class_id": 3, "class": "three"}, {"id": 0, "name": "y"},
             {"id": 1.5, "name": "z"}]
        )
    # objects now holds x and y; the parent links are still those of p, q, r.
    assert trio.get_class_map() == {3: "three"}
    assert scan_labels(trio, 3) == [3, -1, -1]
    trio.set_class_rules([{"label": 5, "Parent": "^x$"}])
    assert scan_labels(trio, 3) == [3, 5, -1]


@pytest.mark.parametrize(
    "tree, expected",
    [
        ([], {}),
        (
            [
                {"id": 0, "name": "a", "class_id": 0, "class": "zero"},
                {"id": 1, "name": "b", "class_id": 5, "class": "five"},
                {"id": 2, "name": "c", "class_id": -2, "class": "minus"},
                {"id": 3, "name": "d", "class_id": 6},
            ],
            {5: "five", -2: "minus", 6: ""},
        ),
        (
            [
                {"id": 0, "name": "a", "class_id": 5, "class": "first"},
                {"id": 1, "name": "b", "class_id": 6, "class": "six"},
                {"id": 2, "name": "c", "class_id": 5, "class": "second"},
            ],
            {5: "second", 6: "six"},
        ),
    ],
)
def test_class_map_from_objects(trio, tree, expected):
    trio.set_class_rules([])
    trio.set_semantics(tree)
    result = trio.get_class_map()
    assert result == expected
    assert list(result) == list(expected)


def test_class_map_lists_legacy_rules_while_any_are_loaded(probe):
    assert probe.get_class_map() == {9: "nine"}
    probe.set_class_rules([{"id": 4, "label": "Tree"}, {"label": 1}, {"id": 2, "label": "Pole"},
                           {"id": 4, "label": "Bush"}])
    result = probe.get_class_map()
    assert result == {4: "Bush", 2: "Pole"} and list(result) == [4, 2]
    probe.set_class_rules([{"label": 1}])
    assert probe.get_class_map() == {9: "nine"}


def test_class_name_that_is_not_utf8_raises_on_read(trio):
    trio.set_class_rules([])
    trio.set_semantics([{"id": 0, "name": "a", "class_id": 1, "class": b"\xff"}])
    with pytest.raises(UnicodeDecodeError):
        trio.get_class_map()


def test_scan_on_cycles_returns(trio):
    trio.set_class_rules([{"label": 3, "Parent": "nomatch"}, {"label": 4, "Exclude": ["nomatch"]}])
    trio.set_semantics(objects(("a", "c"), ("b", "a"), ("c", "b")))
    assert scan_labels(trio, 3) == [4, 4, 4]
