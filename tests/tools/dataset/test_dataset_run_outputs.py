"""Dataset jobs write the whole-run outputs of korvex-scan (a SemanticKITTI sequence, a ROS 2 bag,
a Rerun recording), built from each frame's parts in frame order, resumed like the frames."""

import os

import numpy as np
import pytest
import yaml

import korvex_tools.cli.dataset as dataset_command
from korvex_tools import ToolsError
from korvex_tools.cli.scan import main
from korvex_tools.dataset import read_manifest, run_dataset
from korvex_tools.output.frame_output import FrameOutput, OutputSettings
from korvex_tools.output.labels import label_names
from korvex_tools.sensing.scanning import scan_frame
from support.datasets import CITY_SEED, CITY_TRIANGLES

FRAMES = 5


def bag_messages(path):
    """Every message of a bag as (topic, stamp, serialized bytes), read by rosbags."""
    from rosbags.rosbag2 import Reader

    with Reader(path) as reader:
        return [(c.topic, stamp, bytes(raw)) for c, stamp, raw in reader.messages()]


def sequence_files(folder):
    """Every file of a SemanticKITTI sequence folder by its path in it, with its bytes."""
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file()
    }


def recording_entities(path):
    """The entities a Rerun recording logs, read by Rerun's SDK."""
    from rerun.chunk import RrdReader

    return {chunk.entity_path for chunk in RrdReader(path).stream()}


@pytest.fixture
def arguments(tmp_path):
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(
        yaml.safe_dump(
            {"preset": "spin-16", "azimuth_resolution": 3.0, "intensity": {"default": 0.5}}
        )
    )
    return [
        *("--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)),
        *("--sensor", str(sensor), "--frames", str(FRAMES), "--frame", "sensor"),
        *("--format", "semantic-kitti,rosbag,npz", "--no-progress"),
    ]


def interrupt_after(monkeypatch, frames):
    """Ctrl-C in the dataset command once ``frames`` frames are listed."""
    update = dataset_command._Progress.update

    def update_then_interrupt(self, done, total, result):
        update(self, done, total, result)
        if result is not None and done >= frames:
            raise KeyboardInterrupt

    monkeypatch.setattr(dataset_command._Progress, "update", update_then_interrupt)


def test_a_job_writes_the_sequence_and_the_bag_of_korvex_scan_and_so_does_a_resumed_one(
    tmp_path, arguments, monkeypatch, capsys
):
    scanned = tmp_path / "scan"
    assert main([*arguments, "--out", str(scanned)]) == 0
    whole = tmp_path / "whole"
    assert main(["dataset", *arguments, "--out", str(whole), "--workers", "2"]) == 0

    resumed = tmp_path / "resumed"
    job = ["dataset", *arguments, "--out", str(resumed), "--workers", "2"]
    with monkeypatch.context() as patch:
        interrupt_after(patch, 2)
        assert main(job) == 130
    # Interrupted: frames listed, but no sequence or bag claiming the run.
    assert 2 <= len(read_manifest(resumed)) < FRAMES
    assert not (resumed / "sequences" / "00").exists() and not (resumed / "rosbag2").exists()
    capsys.readouterr()
    assert main(job) == 0
    assert "already complete" in capsys.readouterr().out

    expected_sequence = sequence_files(scanned / "sequences" / "00")
    expected_bag = bag_messages(scanned / "rosbag2")
    assert len(expected_bag) == 2 * FRAMES
    assert len([name for name in expected_sequence if name.startswith("velodyne/")]) == FRAMES
    for out in (whole, resumed):
        assert sequence_files(out / "sequences" / "00") == expected_sequence
        assert bag_messages(out / "rosbag2") == expected_bag
        rows = read_manifest(out)
        assert [row["frame"] for row in rows] == list(range(FRAMES))
        assert rows[1]["files"] == [
            "parts/velodyne/000001.bin",
            "parts/labels/000001.label",
            "parts/frame_000001.npz",
            "frame_000001.npz",
        ]

    # A run with nothing left to scan leaves the outputs it finds complete as they are.
    before = (resumed / "rosbag2" / "metadata.yaml").stat().st_mtime_ns
    assert main(job) == 0
    assert f"{FRAMES} already complete, 0 scanned" in capsys.readouterr().out
    assert (resumed / "rosbag2" / "metadata.yaml").stat().st_mtime_ns == before


def test_a_job_writes_the_bag_of_korvex_scan_with_its_bag_options_and_rebuilds_it_for_others(
    tmp_path, arguments, capsys
):
    options = [
        *("--start-time", "1700000000.25", "--bag-intensity-scale", "255"),
        *("--bag-storage", "mcap", "--bag-version", "5"),
    ]
    scanned = tmp_path / "scan"
    assert main([*arguments, *options, "--out", str(scanned)]) == 0
    job = tmp_path / "job"
    assert main(["dataset", *arguments, *options, "--out", str(job), "--workers", "2"]) == 0
    metadata = yaml.safe_load((job / "rosbag2" / "metadata.yaml").read_text())
    information = metadata["rosbag2_bagfile_information"]
    assert (information["version"], information["storage_identifier"]) == (5, "mcap")
    assert information["starting_time"]["nanoseconds_since_epoch"] == 1_700_000_000_250_000_000
    assert bag_messages(job / "rosbag2") == bag_messages(scanned / "rosbag2")

    # Other bag options change the bag only: its frames are complete, and the bag is built again.
    capsys.readouterr()
    assert main(["dataset", *arguments, "--start-time", "10", "--out", str(job)]) == 0
    assert f"{FRAMES} already complete, 0 scanned" in capsys.readouterr().out
    rebuilt = bag_messages(job / "rosbag2")
    assert [stamp for _, stamp, _ in rebuilt][:2] == [10 * 10**9, 10 * 10**9]
    assert main([*arguments, "--start-time", "10", "--out", str(scanned)]) == 0
    assert rebuilt == bag_messages(scanned / "rosbag2")


def test_the_outputs_a_job_assembles_are_those_streamed_from_the_same_frames(
    backend, make_job, city, sensor, frames, tmp_path
):
    pytest.importorskip("rerun")
    tasks = frames[:4]
    job = make_job(fmt="rosbag,semantic-kitti", frames=tasks, rerun=tmp_path / "data" / "run.rrd")
    report = run_dataset(job, backend, workers=2)
    assert (report.scanned, report.failed) == (4, {})

    lidar = city.make_lidar()
    names = label_names(lidar, city.class_names, city.rules)
    reference = tmp_path / "reference"
    settings = OutputSettings(
        str(reference), ("rosbag", "semantic-kitti"), rerun=str(reference / "run.rrd")
    )
    with FrameOutput(settings, names) as output:
        for task in tasks:
            output.write(scan_frame(lidar, sensor, task.platform, time=task.time, index=task.index))
    assert sequence_files(job.out / "sequences" / "00") == sequence_files(
        reference / "sequences" / "00"
    )
    assert bag_messages(job.out / "rosbag2") == bag_messages(reference / "rosbag2")
    assert {"/world/points", "/world/sensor", "/world/trajectory"} <= recording_entities(
        job.out / "run.rrd"
    )


@pytest.mark.parametrize("kitti_labels", ["semantic-kitti", "korvex"])
def test_a_job_s_semantic_kitti_labels_are_those_of_korvex_scan_and_part_of_the_job(
    make_job, city, sensor, frames, tmp_path, kitti_labels
):
    tasks = frames[:2]
    job = make_job(fmt="semantic-kitti", frames=tasks, kitti_labels=kitti_labels)
    run_dataset(job, "local", workers=1)
    lidar = city.make_lidar()
    names = label_names(lidar, city.class_names, city.rules)
    reference = tmp_path / "reference"
    settings = OutputSettings(str(reference), ("semantic-kitti",), kitti_labels=kitti_labels)
    with FrameOutput(settings, names) as output:
        for task in tasks:
            output.write(scan_frame(lidar, sensor, task.platform, time=task.time, index=task.index))
    assert sequence_files(job.out / "sequences" / "00") == sequence_files(
        reference / "sequences" / "00"
    )
    # The city's road (label 2) is SemanticKITTI's road, 40, or stays 2; the job's record holds
    # the table (none for korvex's numbers).
    road = {"semantic-kitti": 40, "korvex": 2}[kitti_labels]
    labels = np.fromfile(job.out / "sequences" / "00" / "labels" / "000000.label", dtype="<u4")
    assert road in (labels & 0xFFFF).tolist()
    table = yaml.safe_load((job.out / "dataset.json").read_text())["kitti_labels"]
    assert (table if table is None else table["2"]) == (
        40 if kitti_labels == "semantic-kitti" else None
    )
    other = "korvex" if kitti_labels == "semantic-kitti" else "semantic-kitti"
    with pytest.raises(ToolsError) as caught:
        run_dataset(make_job(fmt="semantic-kitti", frames=tasks, kitti_labels=other), "local")
    assert str(caught.value) == (
        f"{job.out} holds frames of another job: a different SemanticKITTI label table; "
        "write to another folder"
    )


def test_a_job_with_failed_frames_keeps_the_outputs_of_its_last_complete_run(make_job, frames):
    run_dataset(make_job(fmt="semantic-kitti", frames=frames[:2]), "local", workers=1)
    sequence = make_job().out / "sequences" / "00"
    earlier = sequence_files(sequence)
    # Frame 2's scan cannot take its name: the frame fails in its worker, every time.
    (make_job().out / "parts" / "velodyne" / "000002.bin").mkdir()
    report = run_dataset(make_job(fmt="semantic-kitti", frames=frames[:3]), "local", retries=0)
    assert (report.skipped, report.scanned, sorted(report.failed)) == (2, 0, [2])
    assert sequence_files(sequence) == earlier


def test_the_sequence_holds_every_listed_frame_in_frame_order_numbered_from_zero(make_job, frames):
    run_dataset(make_job(fmt="semantic-kitti", frames=[frames[6], frames[1]]), "local")
    # A second job with other frames: the first job's stay listed, and in the sequence.
    report = run_dataset(make_job(fmt="semantic-kitti", frames=[frames[4]]), "local")
    assert (report.scanned, report.others) == (1, 2)
    out = make_job().out
    sequence = out / "sequences" / "00"
    for position, index in enumerate([1, 4, 6]):
        for kind, suffix in (("velodyne", "bin"), ("labels", "label")):
            scan = (sequence / kind / f"{position:06d}.{suffix}").read_bytes()
            assert scan == (out / "parts" / kind / f"{index:06d}.{suffix}").read_bytes()
    assert sorted(os.listdir(sequence / "velodyne")) == [f"{i:06d}.bin" for i in range(3)]
    times = [float(line) for line in (sequence / "times.txt").read_text().splitlines()]
    assert times == [frames[i].time for i in (1, 4, 6)]


@pytest.mark.parametrize(
    "fmt, place, message",
    [
        ("rosbag", "rosbag2", "exists and is not a ROS 2 bag; not replacing it"),
        (
            "semantic-kitti",
            "sequences/00",
            "exists and is not a SemanticKITTI sequence; not replacing it",
        ),
    ],
)
def test_a_place_that_holds_something_else_is_refused_before_the_first_frame(
    make_job, frames, fmt, place, message
):
    job = make_job(fmt=fmt, frames=frames[:2])
    (job.out / place).mkdir(parents=True)
    (job.out / place / "notes.txt").write_text("not a run's")
    with pytest.raises(ToolsError) as refused:
        run_dataset(job, "local", workers=1)
    assert str(refused.value) == f"{job.out / place}: {message}"
    assert read_manifest(job.out) == [] and not (job.out / "parts").exists()
