"""A Ray cluster of several nodes on this machine, each started with `ray start` as a real node
would be.

Each node is one `ray start --block` process in a session of its own, with its own temporary
folder and free ports, so that the node's programs (GCS, raylet, agents, workers) are the members
of that session, ended with it, and nothing of another cluster on the machine is touched. Ray
binds its programs to the machine's address and every interface; the address given to `ray start`
and to the jobs is the loopback one.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

RAY = str(Path(sys.executable).with_name("ray"))
START_TIMEOUT = 90.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@dataclass
class Node:
    name: str
    cpus: int
    temp: Path
    process: subprocess.Popen

    def raylet_pid(self) -> int | None:
        """The pid of this node's raylet, found by the socket it keeps in the node's folder."""
        marker = f"--raylet_socket_name={self.temp}/".encode()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                arguments = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if arguments[0].endswith(b"/raylet") and any(a.startswith(marker) for a in arguments):
                return int(entry.name)
        return None

    def kill_raylet(self) -> None:
        """End the node as a crash would: its raylet gets SIGKILL, its other programs follow."""
        pid = self.raylet_pid()
        assert pid is not None, f"node {self.name} has no raylet"
        os.kill(pid, signal.SIGKILL)

    def kill(self) -> None:
        """End the node as a lost machine ends: every program of it at once, by SIGKILL."""
        self._signal_all(signal.SIGKILL)

    def stop(self) -> None:
        self._signal_all(signal.SIGTERM)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(3.0)
        self._signal_all(signal.SIGKILL)
        self.process.wait()

    def _signal_all(self, sig: int) -> None:
        # The node's programs share the session of its `ray start` (workers have groups of their
        # own).
        for pid in _session_members(self.process.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)


@dataclass
class Cluster:
    root: Path
    port: int
    nodes: list[Node] = field(default_factory=list)

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def add_node(self, name: str, cpus: int) -> Node:
        """Start a node of ``cpus`` CPUs (the first one is the head); returns once the cluster
        lists it."""
        temp = self.root / name
        temp.mkdir()
        arguments = [
            RAY,
            "start",
            "--block",
            "--num-cpus",
            str(cpus),
            "--temp-dir",
            str(temp),
            "--disable-usage-stats",
            "--dashboard-agent-listen-port",
            str(free_port()),
        ]
        if not self.nodes:
            arguments += [
                "--head",
                "--node-ip-address",
                "127.0.0.1",
                "--port",
                str(self.port),
                "--include-dashboard",
                "false",
            ]
        else:
            arguments += ["--address", self.address]
        with open(temp / "ray-start.log", "wb") as log:
            process = subprocess.Popen(
                arguments,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
                env=dict(os.environ, RAY_USAGE_STATS_ENABLED="0"),
            )
        node = Node(name, cpus, temp, process)
        self.nodes.append(node)
        self._wait_for(
            lambda nodes: any(n["Alive"] and n["Socket"].startswith(f"{temp}/") for n in nodes),
            process,
            temp,
        )
        return node

    def _wait_for(self, condition, process: subprocess.Popen, temp: Path) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError(
                    f"ray start ended: {(temp / 'ray-start.log').read_text()[-2000:]}"
                )
            nodes = self.listed_nodes()
            if nodes is not None and condition(nodes):
                return
            time.sleep(0.5)
        raise RuntimeError(f"the Ray node in {temp} did not join within {START_TIMEOUT:.0f} s")

    def listed_nodes(self) -> list[dict] | None:
        """The cluster's nodes as its GCS lists them (Alive, CPU, the raylet's socket), asked from a
        process of its own."""
        script = (
            f"import json, ray; ray.init(address={self.address!r}, logging_level='error'); "
            "print(json.dumps([{'Alive': n['Alive'], 'CPU': n['Resources'].get('CPU', 0), "
            "'Socket': n['RayletSocketName']} for n in ray.nodes()]))"
        )
        try:
            done = subprocess.run(
                [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
            )
        except subprocess.TimeoutExpired:
            return None
        if done.returncode != 0:
            return None
        return json.loads(done.stdout.strip().splitlines()[-1])

    def kill(self) -> None:
        """End the node as a lost machine ends: every program of it at once, by SIGKILL."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)

    def stop(self) -> None:
        for node in reversed(self.nodes):
            node.stop()


@contextlib.contextmanager
def ray_cluster(*cpus: int):
    """A cluster of one node per entry of ``cpus`` (the first is the head), stopped on leaving."""
    root = Path(tempfile.mkdtemp(prefix="kvx-ray-"))  # short: Ray's socket paths must fit 107 bytes
    cluster = Cluster(root, free_port())
    try:
        for position, count in enumerate(cpus):
            cluster.add_node("head" if position == 0 else f"node{position}", count)
        yield cluster
    finally:
        cluster.stop()
        shutil.rmtree(root, ignore_errors=True)


def _session_members(session: int) -> list[int]:
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == session:  # after the name: state, ppid, pgrp, session
            members.append(int(entry.name))
    return members
