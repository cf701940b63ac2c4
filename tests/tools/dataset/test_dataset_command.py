"""korvex-scan dataset: a job from the command line, its resume, and its one-line errors."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import yaml

from korvex_tools.cli.scan import main
from korvex_tools.dataset import read_manifest
from support.datasets import CITY_SEED, CITY_TRIANGLES, npz_points

REPO = Path(__file__).resolve().parents[3]


@pytest.fixture
def inputs(tmp_path):
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(yaml.safe_dump({"preset": "spin-16", "azimuth_resolution": 3.0}))
    frames = tmp_path / "frames.yaml"
    frames.write_text(
        yaml.safe_dump(
            [
                {"trajectory": "line", "speed": 12, "frames": 3},
                {"position": [20, 90, 1.8], "yaw": 90},
            ]
        )
    )
    city = ["--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)]
    return city + [
        "--sensor",
        str(sensor),
        "--frames-file",
        str(frames),
        "--format",
        "npz",
        "--workers",
        "2",
        "--no-progress",
    ]


def test_a_job_runs_from_the_command_line_and_a_second_run_skips_it(tmp_path, inputs, capsys):
    out = tmp_path / "data"
    assert main(["dataset", *inputs, "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert (
        "frames: 4 in 2 sequence(s); 0 already complete, 4 scanned on local processes, 0 failed"
        in printed
    )
    assert "label histogram of the " in printed and " points written:" in printed
    assert "road" in printed
    rows = read_manifest(out)
    assert [row["file"] for row in rows] == [f"frame_{i:06d}.npz" for i in range(4)]
    assert [row["sequence"] for row in rows] == [0, 0, 0, 1]
    assert all(len(npz_points(out / row["file"])[0]) == row["hits"] > 0 for row in rows)
    record = json.loads((out / "dataset.json").read_text())
    assert record["sensor"]["azimuth_resolution_deg"] == 3.0 and record["labels"]["2"] == "road"

    assert main(["dataset", *inputs, "--out", str(out)]) == 0
    assert "4 already complete, 0 scanned" in capsys.readouterr().out


def test_frames_that_fail_exit_with_status_1_and_say_to_run_again(tmp_path, inputs, capsys):
    out = tmp_path / "data"
    (out / "frame_000001.npz").mkdir(parents=True)
    assert main(["dataset", *inputs, "--retries", "0", "--out", str(out)]) == 1
    error = capsys.readouterr().err.strip()
    assert error.startswith(
        "korvex-scan dataset: error: 1 of 4 frames failed (frame 1: OutputError: "
        f"{out / 'frame_000001.npz'}: Is a directory)"
    )
    assert error.endswith("run the same command again to retry them") and "\n" not in error


@pytest.mark.parametrize(
    "extra, status, message",
    [
        (["--frames-file", "absent.yaml"], 1, "absent.yaml: no such file"),
        (["--sensor", "spin-7"], 1, "unknown sensor preset 'spin-7'"),
        (["--frames", "3"], 1, "give either --frames-file or --frames"),
        (
            ["--backend", "local", "--address", "auto"],
            1,
            "--address joins a Ray cluster; it needs --backend ray",
        ),
        (["--backend", "spark"], 2, "argument --backend: invalid choice: 'spark'"),
        # As korvex-scan says it, now that --format takes a list.
        (
            ["--format", "xyz"],
            1,
            "unknown format 'xyz' (known: ply, las, laz, pcd, npz, semantic-kitti, rosbag)",
        ),
        (["--seed", "-1"], 2, "argument --seed: a seed is a whole number of 0 or more, not -1"),
    ],
)
def test_bad_input_is_one_line_on_stderr(tmp_path, inputs, capsys, extra, status, message):
    argv = ["dataset", *inputs, "--out", str(tmp_path / "data"), *extra]
    try:
        code = main(argv)
    except SystemExit as exc:
        code = exc.code
    assert code == status
    error = capsys.readouterr().err.strip().splitlines()[-1]
    assert error.startswith("korvex-scan dataset: error: ") and message in error


def test_the_subcommand_has_its_own_help_and_leaves_korvex_scan_as_it_was(tmp_path):
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(REPO), os.environ.get("PYTHONPATH", "")])
    )
    run = [sys.executable, "-m", "korvex_tools"]
    dataset = subprocess.run(
        [*run, "dataset", "--help"],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=60,
    )
    assert (
        dataset.returncode == 0
        and "--backend {local,ray}" in dataset.stdout
        and "--address ADDR" in dataset.stdout
    )
    scan = subprocess.run(
        [*run, "--help"], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60
    )
    assert (
        scan.returncode == 0
        and "korvex-scan dataset --help" in scan.stdout
        and "--pictures" in scan.stdout
    )


@contextlib.contextmanager
def listener(kind):
    """127.0.0.1:PORT where something else than a Ray head is: nothing, a silent server, an
    HTTP/1 one."""
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]
    if kind == "closed":
        server.close()
        yield port
        return

    def answer_http():
        connection, _ = server.accept()
        with connection:
            connection.recv(1024)
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

    thread = threading.Thread(target=answer_http, daemon=True) if kind == "http" else None
    if thread is not None:
        thread.start()
    with server:
        yield port
    if thread is not None:
        thread.join(5)


@pytest.mark.parametrize(
    "kind, problem",
    [
        ("closed", "nothing answers at 127.0.0.1:{port} (Connection refused)"),
        ("silent", "no answer from 127.0.0.1:{port} within 5 s"),
        ("http", "127.0.0.1:{port} answers, but not as a Ray head does"),
    ],
)
def test_a_cluster_address_without_a_ray_head_fails_within_seconds(tmp_path, inputs, kind, problem):
    # Ray retried such an address for a quarter of an hour, printing only its own warnings.
    pytest.importorskip("ray")
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(REPO), os.environ.get("PYTHONPATH", "")])
    )
    with listener(kind) as port:
        address = f"127.0.0.1:{port}"
        done = subprocess.run(
            [
                sys.executable,
                "-m",
                "korvex_tools",
                "dataset",
                *inputs,
                "--out",
                str(tmp_path / "data"),
                "--backend",
                "ray",
                "--address",
                address,
            ],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        f"korvex-scan dataset: error: cannot join the Ray cluster at {address}: "
        f"{problem.format(port=port)}"
    )
