"""The module as Python sees it: the class, its method table, argument conversion and refusal."""

import sys

import numpy as np
import pytest

import korvex
from support.meshes import wall_mesh

pytestmark = pytest.mark.quick

METHODS = [
    "set_semantics",
    "set_prim_class_ids",
    "set_class_rules",
    "set_face_class_map",
    "set_object_class_map",
    "scan_with_info",
    "get_class_map",
    "get_and_reset_stats",
]

ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.{}]"
SIGNATURES = {
    "__init__": "__init__(self: korvex.Lidar, arg0: {}, arg1: {}, arg2: {}) -> None".format(
        ARRAY.format("float32"), ARRAY.format("uint32"), ARRAY.format("int32")
    ),
    "set_semantics": "set_semantics(self: korvex.Lidar, arg0: list) -> None",
    "set_prim_class_ids": "set_prim_class_ids(self: korvex.Lidar, arg0: {}) -> None".format(
        ARRAY.format("int32")
    ),
    "set_class_rules": "set_class_rules(self: korvex.Lidar, arg0: list) -> None",
    "set_face_class_map": "set_face_class_map(self: korvex.Lidar, arg0: dict) -> None",
    "set_object_class_map": "set_object_class_map(self: korvex.Lidar, arg0: dict) -> None",
    "scan_with_info": "scan_with_info(self: korvex.Lidar, arg0: {}, arg1: {}) -> "
    "numpy.typing.NDArray[numpy.float32]".format(ARRAY.format("float32"), ARRAY.format("float32")),
    "get_class_map": "get_class_map(self: korvex.Lidar) -> dict",
    "get_and_reset_stats": "get_and_reset_stats(self: korvex.Lidar) -> dict",
}


def test_module_holds_only_the_class():
    public = {name for name in vars(korvex) if not name.startswith("__")}
    assert public == {"Lidar"}
    assert korvex.__doc__ is None
    assert korvex.Lidar.__doc__ is None


def test_method_table_in_order():
    own = [name for name in vars(korvex.Lidar) if not name.startswith("_")]
    assert own == METHODS


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_docstring_is_the_signature(name):
    assert getattr(korvex.Lidar, name).__doc__.strip() == SIGNATURES[name]


def test_no_instance_dictionary(wall):
    with pytest.raises(AttributeError):
        wall.anything = 1
    assert not hasattr(wall, "__dict__")


def test_keyword_arguments_are_refused():
    vertices, indices, ids = wall_mesh()
    with pytest.raises(TypeError, match=r"__init__\(\): incompatible constructor arguments"):
        korvex.Lidar(vertices=vertices, indices=indices, prim_obj_ids=ids)
    korvex.Lidar(vertices, indices, ids)


@pytest.mark.parametrize(
    "call",
    [
        lambda lidar: lidar.get_class_map(1),
        lambda lidar: lidar.get_and_reset_stats(None),
        lambda lidar: lidar.set_semantics([], []),
        lambda lidar: lidar.set_class_rules(),
        lambda lidar: lidar.scan_with_info(np.zeros((1, 3)), np.zeros((1, 3)), 1),
        lambda lidar: lidar.set_semantics(({"id": 0, "name": "a"},)),
        lambda lidar: lidar.set_face_class_map([(1, 2)]),
        lambda lidar: lidar.set_class_rules(x for x in []),
        lambda lidar: lidar.scan_with_info(["a", "b", "c"], [[0, 0, 1]]),
        lambda lidar: lidar.scan_with_info({}, {}),
    ],
)
def test_refused_calls_raise_type_error_and_change_nothing(wall, call):
    wall.set_class_rules([{"default_label": 4}])
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        call(wall)
    origins = np.array([[1, 2, 0]], np.float32)
    dirs = np.array([[0, 0, 1]], np.float32)
    wall.get_and_reset_stats()
    wall.scan_with_info(origins, dirs)
    assert wall.get_and_reset_stats()["total_hits"] == 1


def test_method_on_wrong_self_is_refused(wall):
    with pytest.raises(TypeError):
        korvex.Lidar.get_class_map(object())


def test_list_and_dict_subclasses_are_accepted(wall):
    class Objects(list):
        pass

    class Pairs(dict):
        pass

    wall.set_semantics(Objects([{"id": 0, "name": "a", "class_id": 3, "class": "A"}]))
    wall.set_face_class_map(Pairs({1: 2}))
    assert wall.get_class_map() == {3: "A"}


def test_subclass_must_call_init():
    class Broken(korvex.Lidar):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Broken()

    class Fine(korvex.Lidar):
        def __init__(self):
            super().__init__(*wall_mesh())

    assert isinstance(Fine(), korvex.Lidar)


def test_version_guard_accepts_this_interpreter():
    assert sys.version_info[:2] == (3, 11)
