"""korvex-scan's SemanticKITTI sequence holds SemanticKITTI's ids, as the dataset's own tools read
them (semantic-kitti.yaml's labels; instances on things only), and labels.json names them."""

import json

import numpy as np
import pytest

from korvex_tools.cli.scan import main
from support.datasets import npz_points
from support.gltf_street import write_street

CITY = [
    *("--city", "--triangles", "10000", "--seed", "2", "--sensor", "spin-16"),
    *("--frames", "2", "--frame", "sensor", "--no-progress"),
]
# The city's labels as SemanticKITTI ids (semantic-kitti.yaml), and the ids of its things.
CITY_IDS = {-1: 0, 0: 0, 1: 72, 2: 40, 3: 48, 4: 50, 5: 50, 6: 10, 7: 80, 8: 71, 9: 70}
CITY_IDS |= {10: 30, 11: 60, 12: 99}
THINGS = {10, 30}


def label_file(out, index):
    """(semantic, instance) of scan ``index`` of the run's sequence, read with NumPy."""
    raw = np.fromfile(out / "sequences" / "00" / "labels" / f"{index:06d}.label", dtype="<u4")
    return raw & 0xFFFF, raw >> 16


def test_the_city_s_labels_are_semantic_kitti_ids_with_instances_on_things_only(tmp_path):
    out = tmp_path / "out"
    assert main([*CITY, "--format", "npz,semantic-kitti", "--out", str(out)]) == 0
    korvex_labels = set()
    for index in (0, 1):
        _, objects, labels = npz_points(out / f"frame_{index:06d}.npz")
        semantic, instance = label_file(out, index)
        expected = np.array([CITY_IDS[int(label)] for label in labels])
        np.testing.assert_array_equal(semantic, expected)
        thing = np.isin(semantic, list(THINGS))
        np.testing.assert_array_equal(instance[thing], objects[thing] + 1)
        assert (instance[~thing] == 0).all()
        assert thing.any() and (~thing).any() and {40, 50, 10} <= set(semantic.tolist())
        korvex_labels |= {str(label) for label in labels.tolist()}
    # Beside the sequence, the per-frame files hold korvex's labels, and labels.json names those.
    assert set(json.loads((out / "labels.json").read_text())) == korvex_labels


def test_labels_json_of_a_sequence_names_the_semantic_kitti_ids_it_holds(tmp_path):
    out = tmp_path / "out"
    assert main([*CITY, "--format", "semantic-kitti", "--out", str(out)]) == 0
    written = np.unique(np.concatenate([label_file(out, i)[0] for i in (0, 1)]))
    names = json.loads((out / "labels.json").read_text())
    assert list(names) == [str(label) for label in written]
    assert {
        "10": "car",
        "30": "person",
        "40": "road",
        "50": "building",
        "72": "terrain",
    }.items() <= (names.items())


def test_kitti_labels_korvex_keeps_korvex_s_numbers_and_every_instance(tmp_path):
    out = tmp_path / "out"
    argv = [*CITY, "--format", "npz,semantic-kitti", "--kitti-labels", "korvex"]
    assert main([*argv, "--out", str(out)]) == 0
    _, objects, labels = npz_points(out / "frame_000000.npz")
    semantic, instance = label_file(out, 0)
    np.testing.assert_array_equal(semantic, np.where(labels == -1, 0, labels))
    np.testing.assert_array_equal(instance, objects + 1)
    only = tmp_path / "only"
    argv = [*CITY, "--format", "semantic-kitti", "--kitti-labels", "korvex"]
    assert main([*argv, "--out", str(only)]) == 0
    # labels.json names korvex's labels, as it always did.
    assert json.loads((only / "labels.json").read_text())["2"] == "road"


def test_a_scene_file_s_labels_are_written_by_their_names(tmp_path):
    street = write_street(tmp_path / "street.glb", glb=True)
    out = tmp_path / "out"
    argv = [str(street), "--sensor", "spin-16", "--no-progress", "--format", "semantic-kitti"]
    assert main([*argv, "--out", str(out)]) == 0
    semantic, instance = label_file(out, 0)
    assert set(semantic.tolist()) == {10, 40, 50}  # car, road, building
    # The street's two cars are two instances; its road and buildings are stuff.
    assert set(instance[semantic == 10].tolist()) == {2, 3}
    assert set(instance[semantic != 10].tolist()) == {0}
    assert json.loads((out / "labels.json").read_text()) == {
        "10": "car",
        "40": "road",
        "50": "building",
    }


# A floor and a shed's wall at x = 10, as OBJ objects.
YARD = """v -20 -20 0
v 20 -20 0
v 20 20 0
v -20 20 0
v 10 -5 0
v 10 5 0
v 10 5 6
v 10 -5 6
o Floor
f 1 2 3
f 1 3 4
o Shed
f 5 6 7
f 5 7 8
"""


@pytest.mark.parametrize(
    "extra, written",
    [
        ([], None),
        (["--kitti-labels", "korvex"], {1, 9}),
        (["--kitti-labels", "TABLE"], {40, 52}),
    ],
)
def test_a_scene_file_s_name_that_is_no_semantic_kitti_class_asks_for_a_table(
    tmp_path, capsys, extra, written
):
    (tmp_path / "yard.obj").write_text(YARD)
    (tmp_path / "classes.yaml").write_text("Floor: [1, road]\nShed: [9, shed]\n")
    (tmp_path / "kitti.yaml").write_text("shed: 52\nroad: 40\n")
    extra = [str(tmp_path / "kitti.yaml") if arg == "TABLE" else arg for arg in extra]
    out = tmp_path / "out"
    argv = [str(tmp_path / "yard.obj"), "--classes", str(tmp_path / "classes.yaml")]
    argv += ["--start", "0", "0", "1.8", "--sensor", "spin-16", "--no-progress"]
    argv += ["--format", "semantic-kitti", "--out", str(out), *extra]
    assert main(argv) == (1 if written is None else 0)
    if written is None:
        assert capsys.readouterr().err == (
            "korvex-scan: error: label 9 ('shed') is no SemanticKITTI class; give "
            "--kitti-labels FILE (a table of label -> SemanticKITTI id), or --kitti-labels korvex "
            "for korvex's own numbers\n"
        )
        assert not out.exists()
    else:
        assert set(label_file(out, 0)[0].tolist()) == written
