"""Calls on one Lidar never overlap: threads wait their turn, a nested call on the same Lidar
raises, and a Lidar whose __init__ never ran refuses every method."""

import collections
import collections.abc
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import korvex
from support.meshes import build, scan_labels, strip_mesh, strip_rays

NESTED = (
    "a call on this Lidar is already running on this thread: calls on one Lidar cannot nest "
    "(this one was made from code that the running call ran)"
)
DEADLOCK = (
    "this Lidar is busy with a call on another thread that waits for a Lidar whose call runs on "
    "this thread: waiting would deadlock"
)


class SlowUserDict(collections.UserDict):
    def __init__(self, data, on_read):
        super().__init__(data)
        self.on_read = on_read

    def __getitem__(self, key):
        self.on_read(key)
        return super().__getitem__(key)


class SlowMapping(collections.abc.Mapping):
    def __init__(self, data, on_read):
        self.data, self.on_read = data, on_read

    def __getitem__(self, key):
        self.on_read(key)
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class SlowDict(dict):
    def __init__(self, data, on_read):
        super().__init__(data)
        self.on_read = on_read

    def __getitem__(self, key):
        self.on_read(key)
        return super().__getitem__(key)


class SlowIndex:
    """A label whose conversion runs Python code."""

    def __init__(self, value, on_read):
        self.value, self.on_read = value, on_read

    def __index__(self):
        self.on_read("__index__")
        return self.value


def slow_label(data, on_read):
    return {**data, "label": SlowIndex(data["label"], on_read)}


MAPPINGS = [SlowUserDict, SlowMapping, SlowDict, slow_label]


def run_threads(*targets, timeout=20):
    errors = []

    def wrap(target):
        try:
            target()
        except Exception as error:
            errors.append(error)

    threads = [threading.Thread(target=wrap, args=(t,)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
        assert not thread.is_alive(), "a call never returned"
    return errors


# How long a setter's read gives a scan that is calling in meanwhile: a scan that the gate let in
# would return well within it.
HOLD = 0.5


class ScanDuringARead:
    """A scan on a thread of its own that calls in while a setter is inside one of its reads.

    `on_read` is the setter's read hook. Its first call lets the scan thread go, waits until that
    thread is calling the scan (the profiler's c_call event, which comes right before a native
    method runs), then gives the scan HOLD seconds before the read goes on: a scan that the gate
    keeps out is still waiting when they are over. The profiler reports a call written out with
    its arguments, not one through `*args`.
    """

    def __init__(self, scan, method):
        self.scan, self.method = scan, method
        self.reading, self.calling, self.returned = (threading.Event() for _ in range(3))
        self.returned_during_the_read = None
        self.results = []

    def on_read(self, key):
        if self.reading.is_set():
            return
        self.reading.set()
        assert self.calling.wait(10), "the scan never called in"
        self.returned_during_the_read = self.returned.wait(HOLD)

    def scan_thread(self):
        assert self.reading.wait(10)

        def profile(frame, event, arg):
            if event == "c_call" and getattr(arg, "__name__", None) == self.method:
                self.calling.set()

        sys.setprofile(profile)
        try:
            self.results.append(self.scan())
        finally:
            sys.setprofile(None)
            self.returned.set()


@pytest.mark.parametrize("mapping", MAPPINGS)
def test_scan_during_a_slow_setter_waits_for_the_whole_configuration(mapping):
    # A scan that ran while set_class_rules was still reading a mapping built its label cache from
    # the rules read so far, and the setter then skipped the rebuild: the old labels stayed (10 of
    # 10 trials).
    lidar = build(*strip_mesh([0]))
    lidar.set_semantics([{"id": 0, "name": "Car"}])
    origins, dirs = strip_rays(1)
    race = ScanDuringARead(
        lambda: lidar.scan_with_info(origins, dirs)[:, 4].tolist(), "scan_with_info"
    )
    rules = [{"label": 1, "Parent": "Truck"}, mapping({"label": 7, "Parent": "Car"}, race.on_read)]
    assert run_threads(lambda: lidar.set_class_rules(rules), race.scan_thread) == []
    assert race.returned_during_the_read is False
    assert race.results == [[7.0]]
    assert scan_labels(lidar, 1) == [7]


@pytest.mark.parametrize("mapping", [SlowUserDict, SlowMapping, SlowDict])
def test_two_threads_setting_semantics_do_not_interleave(mapping):
    # Two set_semantics calls on one Lidar interleaved: the table ended with object 0 from one
    # call and the rest from the other.
    lidar = build(*strip_mesh([0, 1, 2]))
    reading = threading.Event()

    def first_read_is_slow(key):
        if not reading.is_set():
            reading.set()
            time.sleep(0.1)

    def objects(prefix, make):
        return [
            make({"id": i, "name": f"{prefix}{i}", "class": prefix, "class_id": i + 1})
            for i in range(3)
        ]

    def second():
        assert reading.wait(10)
        lidar.set_semantics(objects("B", dict))

    first = objects("A", lambda data: mapping(data, first_read_is_slow))
    assert run_threads(lambda: lidar.set_semantics(first), second) == []
    # The second call waited for the first and replaced its table whole.
    assert lidar.get_class_map() == {1: "B", 2: "B", 3: "B"}


CALLS = [
    ("set_semantics", ([],)),
    ("set_prim_class_ids", ([0],)),
    ("set_class_rules", ([],)),
    ("set_face_class_map", ({},)),
    ("set_object_class_map", ({},)),
    ("scan_with_info", ([[0.25, 0.25, 0]], [[0, 0, 1]])),
    ("get_class_map", ()),
    ("get_and_reset_stats", ()),
]


@pytest.mark.parametrize("mapping", [SlowUserDict, SlowMapping, SlowDict])
@pytest.mark.parametrize("method, args", CALLS)
def test_a_call_nested_in_a_running_call_on_the_same_lidar_raises(mapping, method, args):
    lidar = build(*strip_mesh([0]))
    other = build(*strip_mesh([0]))
    seen = []

    def call_back(key):
        if key == "name" and not seen:
            seen.append(getattr(other, method)(*args))  # another Lidar may be called
            getattr(lidar, method)(*args)

    with pytest.raises(RuntimeError) as raised:
        lidar.set_semantics([mapping({"id": 0, "name": "Car"}, call_back)])
    assert str(raised.value) == NESTED
    lidar.set_semantics([{"id": 0, "name": "Car"}])
    lidar.set_class_rules([{"label": 4, "Parent": "Car"}])
    assert scan_labels(lidar, 1) == [4]


def test_a_wait_that_would_deadlock_raises():
    first, second = build(*strip_mesh([0])), build(*strip_mesh([0]))
    both_inside = threading.Barrier(2, timeout=10)

    def calling(other):
        def on_read(key):
            if key == "name":
                both_inside.wait()
                other.get_class_map()

        return on_read

    errors = run_threads(
        lambda: first.set_semantics([SlowDict({"id": 0, "name": "a"}, calling(second))]),
        lambda: second.set_semantics([SlowDict({"id": 0, "name": "b"}, calling(first))]),
    )
    assert [str(e) for e in errors] == [DEADLOCK]
    assert first.get_class_map() == second.get_class_map() == {}


def calling(method, event):
    """A profile function that sets ``event`` right before its thread calls ``method``, a native
    method: from then on no Python code runs on that thread until the method waits or returns."""

    def profile(frame, kind, arg):
        if kind == "c_call" and getattr(arg, "__name__", None) == method:
            event.set()

    return profile


def test_ctrl_c_ends_a_wait_for_a_call_on_another_thread():
    lidar = build(*strip_mesh([0]))
    inside, release, waiting = threading.Event(), threading.Event(), threading.Event()

    def hold(key):
        inside.set()
        release.wait(10)

    thread = threading.Thread(
        target=lidar.set_semantics, args=([SlowDict({"id": 0, "name": "Car"}, hold)],)
    )
    thread.start()
    assert inside.wait(10)
    # Ctrl-C once get_class_map has been called: its handler can then only run inside the wait.
    ctrl_c = threading.Thread(
        target=lambda: waiting.wait(10) and signal.raise_signal(signal.SIGINT)
    )
    ctrl_c.start()
    started = time.monotonic()
    sys.setprofile(calling("get_class_map", waiting))
    try:
        with pytest.raises(KeyboardInterrupt):
            lidar.get_class_map()
    finally:
        sys.setprofile(None)
    waited = time.monotonic() - started
    release.set()
    thread.join(10)
    ctrl_c.join()
    assert waited < 5
    lidar.set_class_rules([{"label": 4, "Parent": "Car"}])
    assert scan_labels(lidar, 1) == [4]


def test_a_child_forked_during_a_call_on_another_thread_can_call_the_lidar():
    lidar = build(*strip_mesh([0]))
    inside, release = threading.Event(), threading.Event()

    def hold(key):
        inside.set()
        release.wait(10)

    thread = threading.Thread(
        target=lidar.set_semantics,
        args=([SlowDict({"id": 0, "name": "Car", "class": "car", "class_id": 3}, hold)],),
    )
    thread.start()
    assert inside.wait(10)
    pid = os.fork()
    if pid == 0:
        # The thread inside the call does not exist here: its call must not keep the Lidar shut.
        ok = lidar.get_class_map() == {}
        os._exit(0 if ok else 1)
    release.set()
    thread.join(10)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert lidar.get_class_map() == {3: "car"}


@pytest.mark.parametrize("method, args", CALLS)
def test_an_instance_whose_init_never_ran_refuses_every_method(method, args):
    # Lidar.__new__(Lidar) gave an instance whose native object was never built; its methods
    # then ran on uninitialised memory (SIGSEGV, SIGBUS or a kernel assertion).
    lidar = korvex.Lidar.__new__(korvex.Lidar)
    with pytest.raises(TypeError) as raised:
        getattr(lidar, method)(*args)
    assert str(raised.value) == "this korvex.Lidar was never initialised: its __init__ did not run"


def test_the_hit_details_scans_take_the_same_gate():
    # The hit-details module of korvex_tools binds Lidar too: its scans refuse a Lidar whose
    # __init__ never ran, raise when nested in a running call on the same Lidar, and wait for a
    # call on another thread, as korvex's own methods do.
    from korvex_tools._details import scan_details

    origins, dirs = [[0.25, 0.25, 0]], [[0, 0, 1]]
    with pytest.raises(TypeError) as raised:
        scan_details(korvex.Lidar.__new__(korvex.Lidar), origins, dirs)
    assert str(raised.value) == "this korvex.Lidar was never initialised: its __init__ did not run"

    lidar = build(*strip_mesh([0]))
    with pytest.raises(RuntimeError) as raised:
        lidar.set_semantics(
            [SlowDict({"id": 0, "name": "Car"}, lambda key: scan_details(lidar, origins, dirs))]
        )
    assert str(raised.value) == NESTED

    lidar.set_semantics([{"id": 0, "name": "Car"}])
    race = ScanDuringARead(
        lambda: scan_details(lidar, origins, dirs)["label"].tolist(), "scan_details"
    )
    rules = [
        {"label": 1, "Parent": "Truck"},
        SlowUserDict({"label": 7, "Parent": "Car"}, race.on_read),
    ]
    assert run_threads(lambda: lidar.set_class_rules(rules), race.scan_thread) == []
    assert race.returned_during_the_read is False
    assert race.results == [[7]]


# Run in a fresh interpreter: each ends the interpreter, or forks from a signal handler. A read
# of Slow marks the holder's call as inside, and lasts `hold` seconds or until `release`.
GATE_SCRIPT_HEAD = """
import os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from support.meshes import build, strip_mesh
from test_call_gate import calling

hold = {hold}
inside, release = threading.Event(), threading.Event()

class Slow(dict):
    def __getitem__(self, key):
        inside.set()
        release.wait(hold)
        return dict.__getitem__(self, key)

lidar = build(*strip_mesh([0]))
"""

EXIT_WITH_DAEMONS = """
holder = threading.Thread(
    target=lidar.set_semantics, args=([Slow(id=0, name="a")] * 20,), daemon=True
)
holder.start()
assert inside.wait(60)
if sys.argv[1] == "waiter":
    waiting = threading.Event()

    def wait_for_the_lidar():
        sys.setprofile(calling("get_class_map", waiting))
        lidar.get_class_map()

    threading.Thread(target=wait_for_the_lidar, daemon=True).start()
    assert waiting.wait(60)
    time.sleep(0.1)  # from the call to the wait for the gate is a few steps of native code
print("exiting", flush=True)
"""

# The signal comes once get_class_map has been called, so that its handler runs in the wait; the
# holder's call ends once the child is there.
FORK_WHILE_WAITING = """
holder = threading.Thread(target=lidar.set_semantics, args=([Slow(id=0, name="a")],))
holder.start()
assert inside.wait(60)
forked = []

def fork_once(signum, frame):
    if not forked:
        forked.append(os.fork())
        if forked[0] != 0:
            release.set()

signal.signal(signal.SIGALRM, fork_once)
waiting = threading.Event()
alarm = threading.Thread(
    target=lambda: waiting.wait(60) and os.kill(os.getpid(), signal.SIGALRM)
)
alarm.start()
sys.setprofile(calling("get_class_map", waiting))
classes = lidar.get_class_map()
sys.setprofile(None)
if forked[0] == 0:
    os._exit(0 if classes == {{}} else 3)
holder.join()
alarm.join()
_, status = os.waitpid(forked[0], 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
"""


def run_gate_script(body, *args, hold):
    script = (GATE_SCRIPT_HEAD + body).format(tests=str(Path(__file__).resolve().parent), hold=hold)
    return subprocess.run(
        [sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize("daemon", ["holder", "waiter"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_holds_or_waits_for_a_lidar(daemon):
    # A daemon thread waiting for the gate at exit was ended by the interpreter while it took its
    # lock back in a destructor: std::terminate, SIGABRT.
    done = run_gate_script(EXIT_WITH_DAEMONS, daemon, hold=0.5)
    assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr


def test_a_child_forked_by_a_signal_handler_while_waiting_for_a_lidar_takes_it():
    # The child relocked the table its fork had left locked, and hung for ever.
    done = run_gate_script(FORK_WHILE_WAITING, hold=60)
    assert (done.returncode, done.stdout) == (0, "child 0\n"), done.stderr
