"""Dataset jobs write the per-frame formats of korvex-scan: LAZ and PCD with the pose and time,
and several formats of every frame at once."""

import json

import laspy
import numpy as np
import pytest
import yaml

from korvex_tools import ToolsError
from korvex_tools.cli.scan import main
from korvex_tools.dataset import read_manifest, run_dataset
from support.datasets import CITY_SEED, CITY_TRIANGLES, assert_frames_equal, frame_points
from support.point_files import read_pcd


@pytest.fixture
def job_arguments(tmp_path):
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(yaml.safe_dump({"preset": "spin-16", "azimuth_resolution": 3.0}))
    city = ["--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)]
    return [
        "dataset",
        *city,
        "--sensor",
        str(sensor),
        "--frames",
        "2",
        "--workers",
        "1",
        "--no-progress",
    ]


def test_laz_frames_are_compressed_with_gps_times_of_their_frame(tmp_path, job_arguments):
    out = tmp_path / "data"
    assert main([*job_arguments, "--format", "laz", "--out", str(out)]) == 0
    rows = read_manifest(out)
    assert [row["file"] for row in rows] == ["frame_000000.laz", "frame_000001.laz"]
    for row in rows:
        las = laspy.read(out / row["file"])
        assert las.header.are_points_compressed and las.header.point_count == row["hits"] > 0
        assert set(np.asarray(las.gps_time).tolist()) == {row["time"]}


def test_pcd_frames_carry_the_sensor_pose_as_viewpoint(tmp_path, job_arguments):
    out = tmp_path / "data"
    assert main([*job_arguments, "--format", "pcd", "--out", str(out)]) == 0
    row = read_manifest(out)[1]
    header, _ = read_pcd(out / row["file"])
    pose = np.array(row["pose"]).reshape(4, 4)
    np.testing.assert_allclose(header.viewpoint[:3], pose[:3, 3])


# ---------------------------------------------------------------- several formats per frame


@pytest.mark.parametrize(
    "fmt, formats",
    [
        (["npz", "ply"], ("npz", "ply")),
        ("pcd,las, LAZ", ("pcd", "las", "laz")),
        (("ply", "las", "laz", "pcd", "npz", "ply"), ("ply", "las", "laz", "pcd", "npz")),
    ],
)
def test_each_frame_is_written_in_every_format_and_listed_with_all_its_files(
    fmt, formats, make_job, frames, reference
):
    job = make_job(fmt=fmt, frames=frames[:3])
    assert job.formats == formats
    report = run_dataset(job, "local", workers=2)
    assert (report.scanned, report.failed) == (3, {})
    rows = read_manifest(job.out)
    assert sorted(p.name for p in job.out.glob("frame_*")) == sorted(
        f"frame_{i:06d}.{f}" for i in range(3) for f in formats
    )
    for row in rows:
        assert row["files"] == [f"frame_{row['frame']:06d}.{f}" for f in formats]
        assert row["file"] == row["files"][0]
        expected = reference[row["frame"]]
        for name in row["files"]:
            xyz, labels = frame_points(job.out / name)
            np.testing.assert_allclose(xyz, expected.xyz, atol=1e-3, err_msg=name)
            np.testing.assert_array_equal(labels, expected.label, err_msg=name)
            assert row["hits"] == len(labels) > 0
    assert json.loads((job.out / "dataset.json").read_text())["format"] == list(formats)


def test_a_job_of_one_format_keeps_its_record_and_lists_one_file(make_job, frames):
    job = make_job(fmt=["npz"], frames=frames[:1])
    assert job.fmt == "npz"
    run_dataset(job, "local", workers=1)
    (row,) = read_manifest(job.out)
    assert (row["file"], row["files"]) == ("frame_000000.npz", ["frame_000000.npz"])
    assert json.loads((job.out / "dataset.json").read_text())["format"] == "npz"


def test_a_resumed_job_counts_a_frame_done_only_when_all_its_files_are_there(
    manifest_kind, make_job, reference
):
    job = make_job(fmt=["npz", "ply", "las"])

    def interrupt_after_four(done, total, result):
        if done == 4:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run_dataset(job, "local", workers=2, on_progress=interrupt_after_four)
    listed = [row["frame"] for row in read_manifest(job.out)]
    assert len(listed) == 4
    # A listed frame loses one of its files; an unlisted one has two of its three, complete.
    (job.out / f"frame_{listed[0]:06d}.ply").unlink()
    unlisted = next(i for i in range(8) if i not in listed)
    for fmt in ("npz", "ply"):
        (job.out / f"frame_{listed[1]:06d}.{fmt}").replace(job.out / f"frame_{unlisted:06d}.{fmt}")
    untouched = {
        name: (job.out / name).stat().st_mtime_ns for i in listed[2:] for name in job.frame_files(i)
    }

    scanned = []
    report = run_dataset(
        job, "local", workers=2, on_progress=lambda d, t, r: r and scanned.append(r.row["frame"])
    )
    assert (report.skipped, report.scanned, report.failed) == (2, 6, {})
    assert sorted(scanned) == sorted(set(range(8)) - set(listed[2:]))
    assert {name: (job.out / name).stat().st_mtime_ns for name in untouched} == untouched
    assert_frames_equal(job.out, reference, range(8))
    for row in read_manifest(job.out):
        assert row["files"] == job.frame_files(row["frame"])
        for name in row["files"]:
            assert len(frame_points(job.out / name)[1]) == row["hits"]


def test_the_same_formats_in_another_order_resume_and_list_the_files_in_the_new_order(
    make_job, frames
):
    run_dataset(make_job(fmt="npz,ply", frames=frames[:2]), "local", workers=1)
    job = make_job(fmt="ply,npz", frames=frames[:3])
    report = run_dataset(job, "local", workers=1)
    assert (report.skipped, report.scanned) == (2, 1)
    rows = read_manifest(job.out)
    assert [row["files"] for row in rows] == [job.frame_files(i) for i in range(3)]
    assert [row["file"] for row in rows] == [f"frame_{i:06d}.ply" for i in range(3)]


@pytest.mark.parametrize(
    "first, then", [("npz,ply", "npz"), ("npz,ply", "npz,las"), ("npz", "ply,npz")]
)
def test_a_folder_of_another_set_of_formats_is_refused_as_another_job(
    make_job, frames, first, then
):
    run_dataset(make_job(fmt=first, frames=frames[:1]), "local", workers=1)
    before = read_manifest(make_job().out)
    with pytest.raises(ToolsError, match="holds frames of another job: a different point cloud"):
        run_dataset(make_job(fmt=then, frames=frames[:1]), "local", workers=1)
    assert read_manifest(make_job().out) == before


def test_a_manifest_without_the_files_column_resumes(manifest_kind, make_job, frames):
    # Manifests of jobs of one format made before frames had several files have no `files`.
    job = make_job(frames=frames[:2])
    run_dataset(job, "local", workers=1)
    rows = [{k: v for k, v in row.items() if k != "files"} for row in read_manifest(job.out)]
    (manifest,) = job.out.glob("manifest.*")
    if manifest_kind == "parquet":
        import pyarrow.parquet as pq

        pq.write_table(pq.read_table(manifest).drop_columns(["files"]), manifest)
    else:
        manifest.write_text("".join(json.dumps(row) + "\n" for row in rows))
    report = run_dataset(job, "local", workers=1)
    assert (report.skipped, report.scanned) == (2, 0)
    assert [row["files"] for row in read_manifest(job.out)] == [[row["file"]] for row in rows]


KNOWN = "known: ply, las, laz, pcd, npz, semantic-kitti, rosbag"


@pytest.mark.parametrize(
    "fmt, message",
    [
        ("ply,xyz", f"unknown format 'xyz' ({KNOWN})"),
        ("none", f"unknown format 'none' ({KNOWN})"),
        (" , ", f"a dataset job needs a point cloud format ({KNOWN})"),
        ([], f"a dataset job needs a point cloud format ({KNOWN})"),
        (None, "a format is a name such as 'ply' or a list of names, not None"),
        ([3], "a format is a name such as 'ply' or a list of names, not [3]"),
    ],
)
def test_formats_a_dataset_job_cannot_write_are_refused(make_job, fmt, message):
    with pytest.raises(ToolsError) as error:
        make_job(fmt=fmt)
    assert str(error.value) == message


def test_several_formats_from_the_command_line(tmp_path, job_arguments, capsys):
    out = tmp_path / "data"
    arguments = [*job_arguments, "--format", "npz,LAZ", "--format", "pcd", "--out", str(out)]
    assert main(arguments) == 0
    assert f"written: npz, laz, pcd in {out}" in capsys.readouterr().out
    for row in read_manifest(out):
        assert row["files"] == [f"frame_{row['frame']:06d}.{f}" for f in ("npz", "laz", "pcd")]
        assert all(len(frame_points(out / name)[1]) == row["hits"] for name in row["files"])
    assert main(arguments) == 0
    assert "2 already complete, 0 scanned" in capsys.readouterr().out


@pytest.mark.parametrize(
    "fmt, message",
    [
        ("plyy", f"unknown format 'plyy' ({KNOWN})"),
        ("ply,bag", f"unknown format 'bag' ({KNOWN})"),
    ],
)
def test_a_format_the_command_cannot_write_is_one_error_line(
    tmp_path, job_arguments, capsys, fmt, message
):
    out = tmp_path / "data"
    assert main([*job_arguments, "--format", fmt, "--out", str(out)]) == 1
    assert capsys.readouterr().err == f"korvex-scan dataset: error: {message}\n"
    assert not out.exists()
