"""Loading class rules: element kinds, keys, patterns, and what a failing call leaves loaded.

Rules are observed through scans of the probe scene (Street > Car > Wheel, an object of class 9,
a triangle of face class 2) and through get_class_map for legacy rules."""

import pytest

from support.meshes import CPP_BOOL, CPP_INT, CPP_TEXT, cast_error, probe_labels

pytestmark = pytest.mark.quick

NO_LABEL = "Flexible class rule must contain 'label' (int)"
NOTHING = [-1, -1, -1, 9, 2]
# The regular-expression library's own message for a pattern it cannot compile.
UNBALANCED = "Mismatched '(' and ')' in regular expression"


@pytest.mark.parametrize(
    "rules, labels",
    [
        ([], NOTHING),
        # Flexible rules by class id and scope.
        ([{"label": 4, "face_class_id": 2, "object_class_id": 9}], [4, 4, 4, 4, 2]),
        ([{"label": 4, "face_class_id": 2, "class_id": 9}], [4, 4, 4, 9, 4]),
        ([{"label": 4, "class_id": None}], [4, 4, 4, 9, 2]),
        ([{"label": 4, "class_id": 9}, {"label": 5, "class_id": 2}], [4, 4, 4, 4, 5]),
        # Patterns.
        ([{"label": 4, "Parent": ""}], [4, 4, 4, 9, 2]),
        ([{"label": 4, "Parents": ["", "A"]}], [-1, 4, 4, 9, 2]),
        ([{"label": 4, "Parents": ("A", "B")}], [4, 4, 4, 9, 2]),
        ([{"label": 4, "Parents": b"A"}], [4, 4, 4, 9, 2]),
        ([{"label": 4, "Parents": "A"}], [-1, 4, 4, 9, 2]),
        ([{"label": 4, "Parent": b"^Car$"}], [-1, 4, 4, 9, 2]),
        ([{"label": 4, "Parent": bytearray(b"heel")}], [-1, -1, 4, 9, 2]),
        ([{"label": 4, "Parent": "car"}], [-1, 4, 4, 9, 2]),
        ([{"label": 4, "Parent": "car", "regex_case_insensitive": True}], [-1, 4, 4, 9, 2]),
        ([{"label": 4, "Parent": "car", "regex_case_insensitive": None}], [-1, 4, 4, 9, 2]),
        ([{"label": 4, "Parent": "car", "regex_case_insensitive": 0}], NOTHING),
        ([{"label": 4, "Parent": "car", "regex_case_insensitive": False}], NOTHING),
        ([{"label": 4, "Exclude": ["x"], "NotParent": "heel"}], [4, 4, -1, 9, 2]),
        ([{"label": 4, "Parent": "Street", "NotParents": "Car"}], [4, -1, -1, 9, 2]),
        ([{"label": 4, "Parent": "A", "Parent2": "W"}], [-1, -1, 4, 9, 2]),
        # Legacy rules.
        ([{"id": 3, "label": "Car"}], [-1, 3, 3, 9, 2]),
        ([{"id": 3, "label": "Car", "search_name": "Street"}], [3, 3, 3, 9, 2]),
        ([{"id": 3, "label": "Car", "search_name": None}], [-1, 3, 3, 9, 2]),
        ([{"id": 3, "label": 5}], [5, 5, 5, 9, 2]),
        ([{"id": 3, "label": "Car", "Parent": "Street"}], [-1, 3, 3, 9, 2]),
        # Default-label elements carry nothing else.
        ([{"default_label": 2, "label": 7, "Parent": "A"}], NOTHING),
        # A legacy element between flexible ones does not reorder them.
        ([{"label": 6, "Parent": "Wheel"}, {"id": 1, "label": "Car"}, {"label": 7}], [7, 7, 6, 9, 2]),
        # List elements may be key-value pairs.
        ([[("label", 8), ("Parent", "Street")]], [8, 8, 8, 9, 2]),
    ],
)
def test_rules_load_as_their_keys_say(probe, rules, labels):
    probe.set_class_rules(rules)
    assert probe_labels(probe) == labels


@pytest.mark.parametrize(
    "rules, default",
    [
        ([{"default_label": 3}, {"DefaultLabel": 5}], 5),
        ([{"default_label": 3, "DefaultLabel": 5}], 3),
        ([{"default_label": None, "DefaultLabel": 4}], 4),
        ([{"default_label": "x"}], -1),
        ([{"default_label": 2}, {"default_label": 2.5}], 2),
        ([{"default_label": 2}, {"default_label": 2**31}], 2),
        ([{"default_label": "x", "DefaultLabel": 5}], -1),
        ([{"DefaultLabel": True}], 1),
        ([], -1),
    ],
)
def test_default_label(probe, rules, default):
    # A rule that gives every named object label 0 shows the default label in place of the 0.
    probe.set_class_rules(rules + [{"label": 0}])
    assert probe_labels(probe)[0] == (default if default >= 0 else 0)


def test_default_label_read_failure_is_swallowed(probe):
    # Classifying the element reads the value once; reading it for the default label fails.
    class FailsOnSecondRead(dict):
        reads = 0

        def __getitem__(self, key):
            self.reads += 1
            if self.reads > 1:
                raise KeyError("boom")
            return super().__getitem__(key)

    rules = [{"default_label": 3}, FailsOnSecondRead(default_label=1), {"label": 0}]
    probe.set_class_rules(rules)
    assert probe_labels(probe)[0] == 3


def test_default_label_classification_failure_propagates(probe):
    class Failing(dict):
        def __getitem__(self, key):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        probe.set_class_rules([{"default_label": 3}, Failing(default_label=1), {"label": 0}])


def test_every_call_starts_from_nothing(probe):
    probe.set_class_rules([{"label": 4}, {"id": 3, "label": "Car"}, {"default_label": 1}])
    probe.set_class_rules([])
    assert probe_labels(probe) == NOTHING
    assert probe.get_class_map() == {9: "nine"}


@pytest.mark.parametrize(
    "failing, exception, message",
    [
        ({"Parent": "Road"}, RuntimeError, NO_LABEL),
        ({"label": None}, RuntimeError, cast_error(type(None), CPP_INT)),
        ({"label": 1.5}, RuntimeError, cast_error(float, CPP_INT)),
        ({"label": "Tree"}, RuntimeError, cast_error(str, CPP_INT)),
        ({"id": None, "label": "Tree"}, RuntimeError, cast_error(type(None), CPP_INT)),
        ({"id": 2.0, "label": "Tree"}, RuntimeError, cast_error(float, CPP_INT)),
        ({"id": 2, "label": "Tree", "search_name": 5}, RuntimeError, cast_error(int, CPP_TEXT)),
        ({"label": 4, "Parents": ["A", 5]}, RuntimeError, cast_error(int, CPP_TEXT)),
        ({"label": 4, "Parent": ["A"]}, RuntimeError, cast_error(list, CPP_TEXT)),
        ({"label": 4, "regex_case_insensitive": "no"}, RuntimeError, cast_error(str, CPP_BOOL)),
        ({"label": 4, "regex_case_insensitive": []}, RuntimeError, cast_error(list, CPP_BOOL)),
        (
            {"label": 4, "face_class_id": 2.0, "object_class_id": 9},
            RuntimeError,
            cast_error(float, CPP_INT),
        ),
        ({"label": 4, "class_id": 2**31}, RuntimeError, cast_error(int, CPP_INT)),
        ({"label": 2, "Parent": "("}, RuntimeError, UNBALANCED),
        ({"label": 2, "Exclude": ["ok", "[z-a]"]}, RuntimeError, "Invalid range in bracket expression."),
        (5, TypeError, "'int' object is not iterable"),
        ([1, 2], TypeError, "cannot convert dictionary update sequence element #0 to a sequence"),
    ],
)
def test_failing_element_keeps_what_came_before(probe, failing, exception, message):
    rules = [{"label": 1, "Parent": "Wheel"}, {"default_label": 6}, {"id": 5, "label": "Car"}]
    with pytest.raises(exception) as raised:
        probe.set_class_rules(rules + [failing, {"label": 3}])
    assert type(raised.value) is exception and str(raised.value) == message
    # Rule 1 on Wheel, legacy 5 on Car, no catch-all label 3, default 6 in force.
    assert probe_labels(probe) == [-1, 5, 1, 9, 2]
    assert probe.get_class_map() == {5: "Car"}


def test_cast_error_names_both_types(probe):
    with pytest.raises(RuntimeError) as raised:
        probe.set_class_rules([{"label": 1.5}])
    assert str(raised.value) == "Unable to cast Python instance of type <class 'float'> to C++ type 'int'"


def test_python_errors_propagate_unchanged(probe):
    class Exploding(dict):
        def __getitem__(self, key):
            raise LookupError(f"no {key}")

    class NotAMapping:
        pass

    with pytest.raises(LookupError, match="no label"):
        probe.set_class_rules([{"label": 1}, Exploding(label=2)])
    assert probe_labels(probe) == [1, 1, 1, 9, 2]
    with pytest.raises(TypeError):
        probe.set_class_rules([NotAMapping()])


def test_regex_error_is_runtime_error_with_its_message(probe):
    with pytest.raises(RuntimeError) as raised:
        probe.set_class_rules([{"label": 2, "Parent": "("}])
    assert type(raised.value) is RuntimeError and str(raised.value) == UNBALANCED


def test_patterns_are_byte_strings(probe):
    probe.set_semantics([{"id": 0, "name": "Straße"}])
    probe.set_class_rules([{"label": 4, "Parent": "^Stra..e$"}])
    assert probe_labels(probe)[0] == 4
    probe.set_class_rules([{"label": 4, "Parent": "STRASSE"}, {"label": 5, "Parent": "STRA"}])
    assert probe_labels(probe)[0] == 5
    # icase folds ASCII letters only: the bytes of ß match only themselves.
    probe.set_class_rules([{"label": 4, "Parent": "STRAẞE"}])
    assert probe_labels(probe)[0] == -1
