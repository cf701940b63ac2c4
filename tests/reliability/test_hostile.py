"""Hostile Python values for every method: random nested values of every type, objects whose
__index__, __bool__, __getitem__, __hash__ or __eq__ raise, dicts and lists that the caller's own
code changes while the module reads them, bytes that are not UTF-8, huge integers. A call may only
raise the exceptions that the binding and the setters raise (or the caller's own error), never crash
the interpreter, and one Lidar that has seen all of them must still load and scan as a new one."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvex
from support.meshes import CAST_PREFIX, PROBE_OBJECTS, build, probe_labels, strip_mesh


class CallerError(Exception):
    """Raised by the caller's own objects."""


class RaisingIndex:
    def __index__(self):
        raise CallerError("__index__")


class RaisingInt:
    """A number without __index__ whose int() raises."""

    def __int__(self):
        raise CallerError("__int__")

    def __float__(self):
        return 1.0


class RaisingBool:
    def __bool__(self):
        raise CallerError("__bool__")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingDict(dict):
    def __getitem__(self, key):
        raise CallerError(f"__getitem__({key!r})")


class CollidingKey:
    """Hashes like a key the module looks up, then fails or empties the dict it is in when the
    lookup compares it. Inert until it is told its dict (while the value is being generated)."""

    def __init__(self, key, clears):
        self.key, self.clears, self.home = key, clears, None

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        if self.home is None:
            return self is other
        if self.clears:
            self.home.clear()
            return False
        raise CallerError("__eq__")


class Mutator:
    """An integer (and a truth value) whose reading changes the list or dict that the module is
    reading at that moment: emptying it, growing it, or replacing its items. Acts a few times at
    most, so that growing ends."""

    def __init__(self, action):
        self.action, self.target, self.left = action, None, 3

    def act(self):
        target, self.left = (self.target if self.left > 0 else None), self.left - 1
        if isinstance(target, list):
            if self.action == "clear":
                target.clear()
            elif self.action == "grow":
                target.extend({"id": 9, "name": "grown", "label": 1} for _ in range(3))
            else:
                target[:] = [{"id": 1, "name": "new", "label": 2}, "junk", None]
        elif isinstance(target, dict):
            if self.action == "clear":
                target.clear()
            else:
                target.update({1000 + i: i for i in range(3)})

    def __index__(self):
        self.act()
        return 1

    def __bool__(self):
        self.act()
        return True


class Reentrant:
    """An integer (and a truth value) whose reading calls a method of the Lidar that is reading
    it, as a config library's mapping might. Before calls on one Lidar were gated, such a call ran
    in the middle of the setter."""

    lidar = None  # the Lidar of the running call, set by call_hostile

    def __init__(self, method):
        self.method = method

    def call(self):
        if Reentrant.lidar is not None:
            getattr(Reentrant.lidar, self.method)(*REENTRANT_ARGUMENTS[self.method])

    def __index__(self):
        self.call()
        return 1

    def __bool__(self):
        self.call()
        return True


REENTRANT_ARGUMENTS = {
    "set_semantics": ([],), "set_class_rules": ([{"label": 1}],), "set_prim_class_ids": ([0] * 5,),
    "set_face_class_map": ({1: 2},), "set_object_class_map": ({},),
    "scan_with_info": ([[0.25, 0.25, 0]], [[0, 0, 1]]), "get_class_map": (),
    "get_and_reset_stats": (),
}


class MutatingDict(dict):
    """A dict whose item reads run a Mutator first."""

    def __init__(self, items, mutator):
        super().__init__(items)
        self.mutator = mutator

    def __getitem__(self, key):
        self.mutator.act()
        return dict.__getitem__(self, key)


SEMANTIC_KEYS = ["id", "name", "parent", "class", "class_id"]
RULE_KEYS = [
    "default_label", "DefaultLabel", "id", "label", "search_name", "face_class_id",
    "object_class_id", "class_id", "regex_case_insensitive", "Parent", "Parent2", "Parents",
    "NotParent", "NotParents", "Exclude",
]
PATTERN_TEXTS = ["Street", "car", "^Wheel$", "(", "[a-", "a{2,1}", "\\", "*", "(?=x)", "", "é", "."]
MUTATIONS = ["clear", "grow", "replace"]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-300, 300),
    st.integers(),
    st.sampled_from([2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**64, -(2**200)]),
    st.floats(),
    st.complex_numbers(max_magnitude=10),
    st.text(max_size=6),
    st.sampled_from(PATTERN_TEXTS + ["\udc80", "a\x00b"]),
    st.binary(max_size=6),
    st.sampled_from([b"\xff\xfe", b"\xc3", b"\xed\xa0\x80", bytearray(b"Car"), bytearray(b"\x80")]),
    st.sampled_from([np.int64(5), np.int32(-1), np.float32(2.5), np.float64(3.0), np.bool_(True)]),
    st.builds(RaisingIndex),
    st.builds(RaisingInt),
    st.builds(RaisingBool),
    st.builds(Index, st.one_of(st.integers(-5, 5), st.just(2**40))),
    st.builds(Mutator, st.sampled_from(MUTATIONS)),
    st.builds(Reentrant, st.sampled_from(sorted(REENTRANT_ARGUMENTS))),
)


def keys_of(names):
    return st.one_of(
        st.sampled_from(names),
        st.builds(CollidingKey, st.sampled_from(names), st.booleans()),
        st.integers(-3, 3),
        st.text(max_size=3),
        st.none(),
    )


def containers(children, keys):
    mappings = st.dictionaries(keys, children, max_size=5)
    return st.one_of(
        st.lists(children, max_size=4),
        st.tuples(children, children),
        mappings,
        mappings.map(RaisingDict),
        st.builds(MutatingDict, mappings, st.builds(Mutator, st.sampled_from(MUTATIONS))),
        st.lists(st.tuples(keys, children), max_size=4),  # key-value pairs for dict()
    )


def values(keys):
    return st.recursive(scalars, lambda children: containers(children, keys), max_leaves=16)


hostile = values(keys_of(SEMANTIC_KEYS + RULE_KEYS))


def mostly(valid):
    """A valid value three times in four, else a hostile one, so that calls get past their first
    element and meet the hostile value deep inside."""
    return st.one_of(valid, valid, valid, hostile)


def element(required, optional):
    """A dict with these keys, now and then a dict whose reads fail or change the argument, or the
    same keys as a list of pairs."""
    fields = st.fixed_dictionaries(required, optional=optional)
    return st.one_of(
        fields,
        fields,
        fields,
        fields.map(RaisingDict),
        st.builds(MutatingDict, fields, st.builds(Mutator, st.sampled_from(MUTATIONS))),
        fields.map(lambda mapping: list(mapping.items())),
        hostile,
    )


ids = st.one_of(st.integers(-3, 12), st.sampled_from([2**31 - 1, -(2**31)]))
names = st.one_of(st.sampled_from(["Street", "Car", "Wheel", "Nine", ""]), st.text(max_size=5),
                  st.binary(max_size=4))
patterns = st.one_of(st.sampled_from(PATTERN_TEXTS), st.text(max_size=4))
pattern_lists = st.one_of(st.lists(mostly(patterns), max_size=3), patterns,
                          st.tuples(patterns), st.binary(max_size=3))

semantic_lists = st.lists(
    element(
        {"id": mostly(ids), "name": mostly(names)},
        {"parent": mostly(st.one_of(names, st.none())), "class": mostly(names),
         "class_id": mostly(ids)},
    ),
    max_size=6,
)
flexible_rules = element(
    {"label": mostly(ids)},
    {
        "face_class_id": mostly(ids), "object_class_id": mostly(ids), "class_id": mostly(ids),
        "regex_case_insensitive": mostly(st.one_of(st.booleans(), st.none(), st.integers(0, 1))),
        "Parent": mostly(patterns), "Parent2": mostly(patterns), "NotParent": mostly(patterns),
        "Parents": mostly(pattern_lists), "NotParents": mostly(pattern_lists),
        "Exclude": mostly(pattern_lists),
    },
)
legacy_rules = element({"id": mostly(ids), "label": names}, {"search_name": mostly(names)})
default_labels = element({}, {"default_label": mostly(ids), "DefaultLabel": mostly(ids)})
rule_lists = st.lists(st.one_of(flexible_rules, flexible_rules, legacy_rules, default_labels), max_size=6)
class_map_keys = st.one_of(ids, ids, ids, st.floats(allow_nan=False), st.booleans(), st.none(),
                           st.text(max_size=2), st.builds(Index, st.integers(-5, 2**40)),
                           st.builds(Mutator, st.sampled_from(MUTATIONS)), st.builds(RaisingIndex))
class_maps = st.one_of(
    st.dictionaries(class_map_keys, mostly(ids), max_size=6),
    st.dictionaries(class_map_keys, mostly(ids), max_size=6).map(RaisingDict),
)
prim_class_ids = st.one_of(st.lists(mostly(ids), min_size=5, max_size=5), hostile)


def aim_mutators(argument):
    """Points every Mutator inside `argument` at the argument itself, the list or dict that the
    setter is reading, and every CollidingKey at the dict it is a key of."""
    seen = set()

    def walk(value):
        if id(value) in seen:
            return
        seen.add(id(value))
        if isinstance(value, Mutator):
            value.target = argument
        elif isinstance(value, MutatingDict):
            value.mutator.target = argument
        if isinstance(value, dict):
            for key, item in list(value.items()):
                if isinstance(key, CollidingKey):
                    key.home = value
                walk(key)
                walk(item)
        elif isinstance(value, (list, tuple)):
            for item in value:
                walk(item)

    walk(argument)
    return argument


KNOWN_MESSAGES = {
    "Flexible class rule must contain 'label' (int)",
    "prim_class_ids must be length M (tri count)",
    "origins must be Rx3",
    "dirs must be Rx3",
    "origins and dirs must have same length",
    "a call on this Lidar is already running on this thread: calls on one Lidar cannot nest "
    "(this one was made from code that the running call ran)",
}
BINDING_ERRORS = (TypeError, ValueError, KeyError, CallerError)


def call_hostile(method, argument):
    """Calls the method and checks that whatever it raised is one of the errors it may raise."""
    Reentrant.lidar = method.__self__
    try:
        method(argument)
    except RuntimeError as error:
        message = str(error)
        # A pattern that does not compile raises the regular-expression facility's own error.
        regex_error = method.__name__ == "set_class_rules" and message
        assert message.startswith(CAST_PREFIX) or message in KNOWN_MESSAGES or regex_error, message
    except BINDING_ERRORS:
        pass
    finally:
        Reentrant.lidar = None


REFERENCE_RULES = [{"label": 4, "Parent": "car"}, {"id": 7, "label": "Street"}, {"default_label": 5}]


def reload_and_scan(lidar):
    """Replaces every table with the reference configuration and returns the labels and stats."""
    lidar.get_and_reset_stats()
    lidar.set_semantics(PROBE_OBJECTS)
    lidar.set_class_rules(REFERENCE_RULES)
    lidar.set_prim_class_ids([0, 0, 0, 0, 2])
    lidar.set_face_class_map({2: 20})
    lidar.set_object_class_map({9: 90})
    labels = probe_labels(lidar)
    return labels, lidar.get_and_reset_stats(), lidar.get_class_map()


def probe_lidar():
    return build(*strip_mesh([0, 1, 2, 3, 0]))


REFERENCE = reload_and_scan(probe_lidar())
# One Lidar per method, shared by all examples of its test, so that the calls add up.
LIDARS = {}


def survivor(name):
    return LIDARS.setdefault(name, probe_lidar())


def still_usable(lidar):
    # Whatever the hostile call loaded, scanning and reading out must work...
    probe_labels(lidar)
    lidar.get_and_reset_stats()
    try:
        lidar.get_class_map()
    except UnicodeDecodeError:
        pass  # a class name loaded from bytes that are not UTF-8
    # ...and a full reload must give exactly what a new Lidar gives.
    assert reload_and_scan(lidar) == REFERENCE


HOSTILE = settings(
    max_examples=100,
    deadline=None,
    database=None,
    # Nested strategies now and then run past the generator's budget; that says nothing of the code.
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


@pytest.mark.parametrize(
    "method, arguments",
    [
        ("set_semantics", semantic_lists),
        ("set_class_rules", rule_lists),
        ("set_face_class_map", class_maps),
        ("set_object_class_map", class_maps),
        ("set_prim_class_ids", prim_class_ids),
    ],
)
@HOSTILE
@given(data=st.data())
def test_hostile_values_raise_only_the_errors_of_the_setter(method, arguments, data):
    lidar = survivor(method)
    call_hostile(getattr(lidar, method), aim_mutators(data.draw(arguments)))
    still_usable(lidar)


@HOSTILE
@given(argument=hostile)
def test_any_value_given_to_any_setter_leaves_the_lidar_usable(argument):
    lidar = survivor("any")
    for method in ["set_semantics", "set_class_rules", "set_face_class_map",
                   "set_object_class_map", "set_prim_class_ids"]:
        call_hostile(getattr(lidar, method), aim_mutators(argument))
    still_usable(lidar)


# Cells that are no plain number. NumPy makes None a NaN coordinate and "inf" an infinite one: such
# rays reached the kernel, whose assertions aborted the process, until the scan made them misses.
WEIRD_CELLS = st.one_of(
    st.sampled_from([None, "x", b"1", "1.5", "inf", True, np.float64(2.0), np.int64(3), 1j, [1, 2]]),
    st.builds(RaisingIndex),
    st.builds(RaisingInt),
)


def rows_of(numbers, count):
    """Mostly `count` rows of three numbers; else rows with a cell that is no number, ragged or
    deeper nestings, or a lone value."""
    cell = st.one_of(numbers, numbers, WEIRD_CELLS)
    rows = st.lists(st.tuples(numbers, numbers, numbers), min_size=count, max_size=count)
    return st.one_of(
        rows,
        rows,
        rows,
        st.lists(st.tuples(cell, cell, cell), max_size=6),
        st.lists(st.lists(cell, max_size=4), max_size=4),
        cell,
    )


NUMBERS = st.one_of(st.floats(), st.floats(-10, 10), st.integers(-(2**63), 2**63 - 1), st.just(2**70))
MESH_MESSAGES = ("vertices must be Nx3 float32", "indices must be Mx3 uint32",
                 "prim_obj_ids must be length M (tri count)", "indices row ")


@HOSTILE
@given(data=st.data())
def test_hostile_ray_arrays_are_refused_or_scanned(data):
    lidar = survivor("scan")
    count = data.draw(st.integers(0, 6))
    origins = data.draw(rows_of(NUMBERS, count))
    dirs = data.draw(rows_of(NUMBERS, count))
    try:
        rows = lidar.scan_with_info(origins, dirs)
    except RuntimeError as error:
        assert str(error) in KNOWN_MESSAGES
    except TypeError as error:
        assert str(error).startswith("scan_with_info(): incompatible function arguments")
    else:
        assert rows.shape == (np.shape(origins)[0], 5) and rows.dtype == np.float32
    still_usable(lidar)


@HOSTILE
@given(data=st.data())
def test_hostile_mesh_arrays_are_refused_or_built(data):
    vertex_count, triangle_count = data.draw(st.integers(0, 6)), data.draw(st.integers(0, 4))
    vertices = data.draw(rows_of(NUMBERS, vertex_count))
    indices = data.draw(rows_of(st.integers(0, vertex_count), triangle_count))
    ids = st.integers(-(2**31), 2**31 - 1)
    object_ids = data.draw(st.one_of(st.lists(ids, min_size=triangle_count, max_size=triangle_count),
                                     rows_of(ids, triangle_count)))
    try:
        lidar = korvex.Lidar(vertices, indices, object_ids)
    except RuntimeError as error:
        assert str(error).startswith(MESH_MESSAGES), str(error)
    except TypeError as error:
        assert str(error).startswith("__init__(): incompatible constructor arguments")
    else:
        assert lidar.scan_with_info([[0.25, 0.25, 0]], [[0, 0, 1]]).shape == (1, 5)
