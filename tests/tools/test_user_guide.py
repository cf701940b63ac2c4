"""The Python examples of the user guide run as written, beside the sample street of examples/."""

import laspy
import numpy as np

from support.doc_examples import GUIDE, README, examples, run_example


def test_the_python_example_runs_and_writes_a_las_file(tmp_path, capsys):
    example = examples(GUIDE)[0]
    # The README's example of korvex_tools is this one, run here only.
    assert examples(README)[1].code == example.code
    run_example(example, tmp_path)
    las = laspy.read(tmp_path / "frame.las")
    assert len(las.points) > 0 and set(las.classification.tolist()) == {1, 2, 3, 6, 9}
    printed = capsys.readouterr().out
    for name in ("ground", "road", "car", "tree", "lamp"):
        assert f"\n{name}: " in f"\n{printed}", name
    assert "points written;" in printed


def test_the_open3d_example_prints_what_its_comments_say(tmp_path, capsys):
    (example,) = [e for e in examples(GUIDE) if "cast_rays" in e.code]
    namespace = run_example(example, tmp_path)
    printed = capsys.readouterr().out.splitlines()
    # Each print is followed by a comment with what it prints.
    lines = example.code.splitlines()
    said = [line.split("# ")[1].split(":")[0] for line in lines if "print(" in line]
    assert printed == said
    np.testing.assert_array_equal(namespace["hits"].primitive_ids, [2, 0, 2, -1])


def test_the_whole_run_example_writes_a_sequence_and_a_bag(tmp_path):
    (example,) = [e for e in examples(GUIDE) if "SemanticKittiWriter" in e.code]
    run_example(example, tmp_path)
    sequence = tmp_path / "run" / "sequences" / "00"
    assert {p.name for p in sequence.iterdir()} == {
        "velodyne",
        "labels",
        "poses.txt",
        "times.txt",
        "calib.txt",
    }
    assert len(list((sequence / "labels").iterdir())) == 3
    assert sorted(p.name for p in (sequence / "velodyne").iterdir()) == [
        f"{i:06d}.bin" for i in range(3)
    ]
    assert len((sequence / "poses.txt").read_text().splitlines()) == 3
    assert (tmp_path / "run" / "rosbag2" / "metadata.yaml").is_file()
