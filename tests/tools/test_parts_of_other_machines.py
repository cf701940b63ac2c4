"""Temporary files of writes in a shared output folder, ".<name>.<random>.<pid>-<machine>.part":
one named after another machine cannot be asked whether its writer lives, so a run removes it only
once it has not changed for STALE_AFTER seconds, whatever its pid means here."""

import os
import time

import pytest

from korvex_tools._files import STALE_AFTER, held_part, remove_stale_parts

pytestmark = pytest.mark.quick


def aged(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


def this_machine(folder):
    """The machine part of the names this machine's writers give their temporary files."""
    path, handle = held_part(folder / "probe")
    os.close(handle)
    path.unlink()
    return path.name.rsplit("-", 1)[1].removesuffix(".part")


def test_a_part_of_another_machine_stays_until_it_has_not_changed_for_a_while(tmp_path):
    here = this_machine(tmp_path)
    elsewhere = "0" * 8 if here != "0" * 8 else "1" * 8
    # Unlocked (no writer here holds it), with the pid of a live process here: this test's own.
    foreign = tmp_path / f".frame_000001.npz.k2j4x9.{os.getpid()}-{elsewhere}.part"
    ours = tmp_path / f".frame_000002.npz.k2j4x9.{os.getpid()}-{here}.part"
    for part in (foreign, ours):
        part.write_bytes(b"half a frame")
    aged(foreign, STALE_AFTER - 60)
    aged(ours, STALE_AFTER + 60)
    # Ours: its writer is alive, however old the file. Foreign: not unchanged for long enough.
    assert remove_stale_parts(tmp_path) == []
    aged(foreign, STALE_AFTER + 60)
    assert remove_stale_parts(tmp_path) == [foreign]
    assert sorted(tmp_path.iterdir()) == [ours]
