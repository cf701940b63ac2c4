"""SemanticKITTI label files hold SemanticKITTI's ids by default: the city's classes their nearest
class, a scene's labels the class of their name; stuff has instance 0, things their instance."""

import numpy as np
import pytest

from korvex_tools import CITY_CLASS_NAMES, Pose, RuleError
from korvex_tools.output.label_tables import kitti_label_table
from korvex_tools.output.semantic_kitti import write_scan

# The city's classes and the SemanticKITTI class each is written as, by the dataset's
# semantic-kitti.yaml (`labels`); True for the things of its panoptic labels.
CITY = [
    (-1, 0, False),  # unclassified -> unlabeled
    (0, 0, False),  # unlabelled -> unlabeled
    (1, 72, False),  # ground -> terrain
    (2, 40, False),  # road
    (3, 48, False),  # sidewalk
    (4, 50, False),  # building
    (5, 50, False),  # roof -> building
    (6, 10, True),  # car
    (7, 80, False),  # pole
    (8, 71, False),  # trunk
    (9, 70, False),  # vegetation
    (10, 30, True),  # pedestrian -> person
    (11, 60, False),  # road marking -> lane-marking
    (12, 99, False),  # street furniture -> other-object
]


def written(folder, labels, objects, **options):
    """The (semantic, instance) arrays of one scan of points with these labels and objects, as
    the .label file holds them (little-endian uint32: instance << 16 | label)."""
    rows = np.zeros((len(labels), 5), np.float32)
    rows[:, 0] = 1.0 + np.arange(len(labels))
    rows[:, 3] = objects
    rows[:, 4] = labels
    assert write_scan(folder, 0, rows, Pose.identity(), **options) == len(labels)
    raw = np.fromfile(folder / "labels" / "000000.label", dtype="<u4")
    return raw & 0xFFFF, raw >> 16


def test_the_city_s_classes_are_written_as_their_nearest_semantic_kitti_classes(tmp_path):
    labels = [label for label, _, _ in CITY]
    objects = np.arange(len(CITY)) + 100
    semantic, instance = written(tmp_path, labels, objects)
    assert semantic.tolist() == [kitti for _, kitti, _ in CITY]
    assert instance.tolist() == [o + 1 if thing else 0 for o, (_, _, thing) in zip(objects, CITY)]
    assert sorted(CITY_CLASS_NAMES) == labels[1:]


@pytest.mark.parametrize(
    "names, labels, semantic, instance",
    [
        # A scene's labels by their names, in any case, with spaces or underscores for hyphens.
        (
            {3: "Traffic Sign", 4: "other_vehicle", 5: "bus", 6: "Fence"},
            [3, 4, 5, 6],
            [81, 20, 13, 51],
            [0, 2, 3, 0],
        ),
        # A label the names miss (a rule's without a name) is unlabeled.
        ({2: "road"}, [2, 9], [40, 0], [0, 0]),
    ],
)
def test_a_scene_s_labels_are_written_by_their_names(tmp_path, names, labels, semantic, instance):
    objects = np.arange(len(labels))
    found = written(tmp_path, labels, objects, names=names)
    assert [found[0].tolist(), found[1].tolist()] == [semantic, instance]


def test_korvex_s_own_numbers_keep_every_label_and_instance(tmp_path):
    semantic, instance = written(tmp_path, [-1, 2, 6, 11], [4, 5, 6, 7], label_map="korvex")
    assert semantic.tolist() == [0, 2, 6, 11] and instance.tolist() == [5, 6, 7, 8]


def test_a_name_that_is_no_semantic_kitti_class_is_refused_in_one_line(tmp_path):
    with pytest.raises(RuleError) as caught:
        written(tmp_path, [4], [0], names={-1: "unclassified", 4: "house"})
    assert str(caught.value) == (
        "label 4 ('house') is no SemanticKITTI class; give --kitti-labels FILE (a table of "
        "label -> SemanticKITTI id), or --kitti-labels korvex for korvex's own numbers"
    )
    assert not (tmp_path / "labels").exists()


@pytest.mark.parametrize(
    "choice, table",
    [
        ("korvex", None),
        (None, None),
        ({"2": 44}, {2: 44}),
        ("semantic-kitti", {label: kitti for label, kitti, _ in CITY}),
    ],
)
def test_the_choices_of_a_run_s_semantic_kitti_labels(choice, table):
    assert kitti_label_table(choice) == table


def test_a_table_file_names_labels_by_the_run_s_names(tmp_path):
    path = tmp_path / "kitti.yaml"
    path.write_text("house: 50\n7: 10\n")
    assert kitti_label_table(path, {4: "house"}) == {4: 50, 7: 10}
    assert kitti_label_table(str(path), {4: "house"}) == {4: 50, 7: 10}
