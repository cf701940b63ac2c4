"""korvex-scan end to end, in-process and as a subprocess, and its one-line errors."""

import os
import re
import subprocess
import sys
from pathlib import Path

import laspy
import numpy as np
import plyfile
import pytest
import yaml

from korvex_tools.cli.scan import main
from support.datasets import killed_writer_part, partial_files, writer_at_work

REPO = Path(__file__).resolve().parents[3]

STREET_RULES = [{"label": 6, "Parent": "^Car_"}, {"id": 9, "label": "tree", "search_name": "Tree"}]


@pytest.fixture
def rules_file(tmp_path):
    path = tmp_path / "rules.yaml"
    path.write_text(yaml.safe_dump(STREET_RULES))
    return path


def test_a_scene_file_is_scanned_written_in_every_format_and_summarised(
    tmp_path, street_glb, rules_file, capsys
):
    out = tmp_path / "out"
    argv = [
        str(street_glb),
        "--sensor",
        "spin-16",
        "--rules",
        str(rules_file),
        "--frames",
        "2",
        "--start",
        "0",
        "0",
        "1",
        "--format",
        "ply,las",
        "--format",
        "pcd,npz",
        "--pictures",
        "--out",
        str(out),
        "--no-progress",
    ]
    assert main(argv) == 0
    expected = {
        f"frame_00000{k}{suffix}"
        for k in (0, 1)
        for suffix in (".ply", ".las", ".pcd", ".npz", "_bev.png", "_range.png")
    }
    expected.add("labels.json")
    assert {p.name for p in out.iterdir()} == expected
    ply = plyfile.PlyData.read(str(out / "frame_000000.ply"))["vertex"]
    with np.load(out / "frame_000000.npz") as npz:
        assert npz["label"].tolist() == ply["label"].tolist()
    assert laspy.read(out / "frame_000001.las").header.point_count > 0
    assert set(ply["label"].tolist()) <= {1, 4, 6, 9} and 6 in ply["label"]
    text = capsys.readouterr().out
    assert "scene: " in text and "7 objects" in text and "frames: 2" in text
    assert "labels found by (every hit):" in text and "legacy rules" in text
    hits, written = (
        int(word) for word in re.findall(r"hits: (\d+) .*; (\d+) within range and written", text)[0]
    )
    # What the summary counts is what the files hold.
    assert (
        written
        == sum(laspy.read(out / f"frame_00000{k}.las").header.point_count for k in (0, 1))
        <= hits
    )
    histogram = {
        line.split()[0]: line
        for line in text.split(f"label histogram of the {written} points written:")[1].splitlines()
        if line.strip()
    }
    assert "ground" in histogram["1"] and "tree" in histogram["9"]
    assert "label 6" in histogram["6"]  # neither the class map nor the scene names label 6


def test_the_city_runs_along_a_circle_with_the_sensor_frame(tmp_path, capsys):
    out = tmp_path / "city"
    argv = [
        "--city",
        "--triangles",
        "10000",
        "--seed",
        "3",
        "--frames",
        "2",
        "--trajectory",
        "circle",
        "--radius",
        "5",
        "--frame",
        "sensor",
        "--format",
        "npz",
        "--out",
        str(out),
        "--no-progress",
    ]
    assert main(argv) == 0
    with np.load(out / "frame_000001.npz") as data:
        distance = np.linalg.norm(data["xyz"], axis=1)
    assert len(distance) > 0 and distance.max() <= 200.0  # sensor frame, within the preset's range
    text = capsys.readouterr().out
    assert "city (seed 3)" in text and "road" in text and "pole" in text


def test_python_m_korvex_tools_runs_as_a_program(tmp_path):
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(REPO), os.environ.get("PYTHONPATH", "")])
    )
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "korvex_tools",
            "--city",
            "--triangles",
            "10000",
            "--sensor",
            "spin-16",
            "--format",
            "ply",
            "--out",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    # No bar without a terminal, and no line while frames are left of a run of one: the closing one.
    assert done.stderr.startswith("korvex-scan: 1/1 frames, ") and done.stderr.count("\n") == 1
    assert plyfile.PlyData.read(str(tmp_path / "frame_000000.ply"))["vertex"].count > 0
    assert "hits: " in done.stdout and "label histogram of the " in done.stdout


def bad_inputs(tmp_path, street_glb):
    damaged = tmp_path / "damaged.ply"
    damaged.write_bytes(b"ply\nformat nonsense\n")
    broken_yaml = tmp_path / "broken.yaml"
    broken_yaml.write_text("- label: 1\n  Parent: [unclosed\n")
    not_a_list = tmp_path / "rules.json"
    not_a_list.write_text('{"label": 1}')
    bad_regex = tmp_path / "regex.yaml"
    bad_regex.write_text("- label: 1\n  Parent: '('\n")
    huge_sensor = tmp_path / "huge.yaml"
    huge_sensor.write_text(
        "type: grid\ncolumns: 100000\nrows: 100000\nhorizontal_fov: 120\nvertical_fov: 25\n"
    )
    two_poses = tmp_path / "two_poses.yaml"
    two_poses.write_text(
        "preset: spin-16\npose: {matrix: [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 2], [0, 0, 0, 1]], "
        "position: [0, 0, 1]}\n"
    )
    cut_stl = tmp_path / "cut.stl"
    cut_stl.write_bytes(bytes(80) + (12).to_bytes(4, "little") + bytes(50 * 5 + 20))
    scene = str(street_glb)
    return {
        "missing scene": ([str(tmp_path / "absent.glb")], 1, "absent.glb: no such file"),
        "unreadable mesh": ([str(damaged)], 1, "damaged.ply: cannot read the scene"),
        "rules syntax": ([scene, "--rules", str(broken_yaml)], 1, "broken.yaml: not valid YAML"),
        "rules shape": (
            [scene, "--rules", str(not_a_list)],
            1,
            "rules.json: a rule file must hold a list of rules",
        ),
        "rules regex": (
            [scene, "--rules", str(bad_regex)],
            1,
            "regex.yaml: the rules were refused",
        ),
        "missing rules": (
            [scene, "--rules", str(tmp_path / "none.yaml")],
            1,
            "none.yaml: no such file",
        ),
        "unknown preset": ([scene, "--sensor", "spin-7"], 1, "unknown sensor preset 'spin-7'"),
        "scene and city": ([scene, "--city"], 1, "give either a scene file or --city"),
        "no scene": ([], 1, "give either a scene file or --city"),
        "unknown format": ([scene, "--format", "ply,xyz"], 1, "unknown format 'xyz'"),
        "small city": (
            ["--city", "--triangles", "10"],
            1,
            "the triangle budget must be at least 5000",
        ),
        "classes for the city": (
            ["--city", "--classes", str(not_a_list)],
            1,
            "the city has its own classes",
        ),
        "negative frames": ([scene, "--frames", "-1"], 1, "--frames must not be negative"),
        "bad option": (
            [scene, "--frames", "many"],
            2,
            "argument --frames: invalid int value: 'many'",
        ),
        # These ended in tracebacks (NumPy's seed error, an allocation of 75 GiB) or a wrong
        # message.
        "negative seed": (
            ["--city", "--seed", "-1"],
            2,
            "argument --seed: a seed is a whole number of 0 or more, not -1",
        ),
        "sensor beyond memory": (
            [scene, "--sensor", str(huge_sensor)],
            1,
            "huge.yaml: the sensor casts 10,000,000,000 rays per frame; a frame needs about "
            "931 GiB of memory",
        ),
        "pose with matrix and position": (
            [scene, "--sensor", str(two_poses)],
            1,
            "two_poses.yaml: a pose takes either `matrix` or `position` and `quaternion`, "
            "not `matrix` with `position`",
        ),
        "cut STL": (
            [str(cut_stl)],
            1,
            "cut.stl: the binary STL file is cut short: its header announces 12 triangles "
            "(684 bytes), the file has "
            "354 bytes (5 whole triangles)",
        ),
    }


CASES = [
    "missing scene",
    "unreadable mesh",
    "rules syntax",
    "rules shape",
    "rules regex",
    "missing rules",
    "unknown preset",
    "scene and city",
    "no scene",
    "unknown format",
    "small city",
    "classes for the city",
    "negative frames",
    "bad option",
    "negative seed",
    "sensor beyond memory",
    "pose with matrix and position",
    "cut STL",
]


def exit_status(argv):
    """main's return value, or the status it exits with (argparse exits by itself)."""
    try:
        return main(argv)
    except SystemExit as exc:
        return exc.code


@pytest.mark.parametrize("case", CASES)
def test_bad_input_gives_one_error_line_and_writes_nothing(tmp_path, street_glb, capsys, case):
    argv, status, message = bad_inputs(tmp_path, street_glb)[case]
    out = tmp_path / "out"
    assert exit_status(argv + ["--out", str(out), "--no-progress"]) == status
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1 and captured.err.startswith("korvex-scan: error: ")
    assert message in captured.err and "Traceback" not in captured.err
    assert not out.exists()


def test_a_write_failing_mid_run_leaves_no_partial_file(tmp_path, monkeypatch, capsys):
    def disk_full(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "savez_compressed", disk_full)
    out = tmp_path / "out"
    status = main(
        [
            "--city",
            "--triangles",
            "10000",
            "--format",
            "ply,npz",
            "--out",
            str(out),
            "--no-progress",
        ]
    )
    assert status == 1
    assert capsys.readouterr().err == (
        f"korvex-scan: error: {out / 'frame_000000.npz'}: No space left on device\n"
    )
    assert [p.name for p in out.iterdir()] == ["frame_000000.ply"]


def test_pictures_every_n_frames_draws_frames_0_n_2n(tmp_path, capsys):
    out = tmp_path / "out"
    argv = [
        "--city",
        "--triangles",
        "5000",
        "--sensor",
        "spin-16",
        "--frames",
        "5",
        "--pictures-every",
        "2",
        "--format",
        "none",
        "--out",
        str(out),
        "--no-progress",
    ]
    assert main(argv) == 0
    assert sorted(p.name for p in out.iterdir()) == [
        f"frame_00000{k}_{kind}.png" for k in (0, 2, 4) for kind in ("bev", "range")
    ]
    assert (
        capsys.readouterr()
        .out.splitlines()[1]
        .endswith(f"written: pictures every 2 frames in {out}")
    )
    assert main(argv[:-1] + ["--pictures-every", "0", "--no-progress"]) == 1
    assert capsys.readouterr().err == "korvex-scan: error: --pictures-every must be at least 1\n"


def test_a_run_removes_what_killed_writers_left_in_its_folder_and_nothing_else(tmp_path):
    # kill -9 of korvex-scan left hidden .part files that no later run removed.
    out = tmp_path / "out"
    out.mkdir()
    stale = killed_writer_part(out / "frame_000000.ply")
    with writer_at_work(out / "frame_000001.ply"):  # a run still going in the same folder
        (live,) = set(partial_files(out)) - {stale.name}
        argv = [
            "--city",
            "--triangles",
            "5000",
            "--sensor",
            "spin-16",
            "--out",
            str(out),
            "--no-progress",
        ]
        assert main(argv) == 0
        assert partial_files(out) == [live]
    assert main(argv) == 0
    assert partial_files(out) == []


@pytest.mark.parametrize(
    "settings, rays",
    [
        ({"beam": {"divergence": 0.3, "samples": 5}}, 5 * 3 * 28_800),
        ({"noise": {"dropout": 0.3, "seed": 1}}, 3 * 28_800),
    ],
    ids=["beam of 5", "dropout"],
)
def test_the_summary_counts_the_rays_cast_and_says_why_hits_are_not_points(
    tmp_path, capsys, settings, rays
):
    # With a beam the hits of 5 sub-rays a ray were counted against 1 ray ("146.6%"), and every
    # hit merged into a return or lost was called "beyond the range".
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(yaml.safe_dump({"preset": "spin-16", **settings}))
    command = ["--city", "--triangles", "5000", "--sensor", str(sensor), "--frames", "3"]
    assert main([*command, "--format", "npz", "--no-progress", "--out", str(tmp_path)]) == 0
    (line,) = [line for line in capsys.readouterr().out.splitlines() if line.startswith("hits: ")]
    hits = int(line.split()[1])
    assert f" of {rays} rays " in line and hits <= rays
    assert line.endswith("hits are beyond the range, merged into a beam's returns or lost")
