"""A local dataset driver ended from outside: its fork server, resource tracker and workers end
with it."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import yaml

from korvex_tools.dataset.manifest import JOURNAL, PARQUET
from support.datasets import partial_files

REPO = Path(__file__).resolve().parents[3]


def descendants(pid):
    """Every process below ``pid`` (children, their children, ...)."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def running(pids):
    alive = []
    for pid in pids:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            alive.append(pid)
    return alive


@pytest.mark.parametrize(
    "signal_to, sig",
    [("driver", signal.SIGKILL), ("driver", signal.SIGTERM), ("group", signal.SIGTERM)],
    ids=["SIGKILL", "SIGTERM", "SIGTERM to the group, as timeout sends it"],
)
def test_the_workers_end_with_their_driver_however_it_ends(tmp_path, signal_to, sig):
    # Killed with SIGTERM or SIGKILL, a driver left its fork server, resource tracker and workers
    # running for ever, about 115 MB each: the workers wait on a queue whose write end they hold.
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(
        yaml.safe_dump(
            {"type": "grid", "columns": 64, "rows": 16, "horizontal_fov": 90, "vertical_fov": 20}
        )
    )
    out = tmp_path / "data"
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(REPO), os.environ.get("PYTHONPATH", "")])
    )
    command = [
        sys.executable,
        "-m",
        "korvex_tools",
        "dataset",
        "--city",
        "--triangles",
        "5000",
        "--sensor",
        str(sensor),
        "--frames",
        "3000",
        "--format",
        "npz",
        "--workers",
        "2",
        "--no-progress",
        "--out",
        str(out),
    ]
    with subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True
    ) as driver:
        deadline = time.monotonic() + 60
        while not ((out / JOURNAL).exists() and (out / JOURNAL).read_text().count("\n") >= 4):
            assert driver.poll() is None and time.monotonic() < deadline, (
                driver.stderr.read().decode()
            )
            time.sleep(0.1)
        below = descendants(driver.pid)
        assert len(below) >= 4  # fork server, resource tracker, two workers
        if signal_to == "group":
            os.killpg(driver.pid, sig)
        else:
            driver.send_signal(sig)
        try:
            _, error = driver.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(driver.pid, signal.SIGKILL)
            pytest.fail(f"the driver did not end within 60 s of {sig!r} to the {signal_to}")
        deadline = time.monotonic() + 20
        while running(below) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert running(below) == []
    if sig == signal.SIGKILL:
        assert driver.returncode == -signal.SIGKILL
        return
    # SIGTERM stops the job as Ctrl-C does: the manifest is finished, no temporary file is left.
    assert driver.returncode == 128 + signal.SIGTERM
    assert (
        error.decode().splitlines()[-1]
        == "korvex-scan dataset: error: terminated; run the same command again to resume"
    )
    assert (out / PARQUET).exists() or (out / JOURNAL).exists()
    assert partial_files(out) == []
