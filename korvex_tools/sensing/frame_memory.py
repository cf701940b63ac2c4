"""The memory one frame of a sensor takes, and the check, made when the sensor is built, that it
fits in what this process can have: a sensor that cannot cast a frame is refused before any
scene is loaded, with one line naming the settings that make it too large.

The figures are per ray, sub-ray and row of a frame in round numbers, from the peak of NumPy's
allocations over a frame of the 64-channel preset with every realism setting on (each one's
share measured apart, then rounded up): 20 bytes a ray for the bare rows, 70 with the fields,
about 75 to 90 more for every sub-ray of a beam and 105 to 110 for every row of a return.
"""

from __future__ import annotations

import os
import resource

from .._errors import SensorFileError
from .realism import Realism

# The frame, its fields and the writer's copies per ray; per sub-ray of a beam (its hit details
# and the grouping into returns); per row of a beam's returns.
BYTES_PER_RAY = 100
BYTES_PER_SUB_RAY = 100
BYTES_PER_ROW = 120


def frame_bytes(rays: int, realism: Realism) -> int:
    """About how many bytes a frame of ``rays`` rays with these realism settings takes."""
    needed = rays * BYTES_PER_RAY
    if realism.beam is not None:
        needed += rays * realism.beam.samples * BYTES_PER_SUB_RAY
        needed += rays * realism.beam.blocks * BYTES_PER_ROW
    return needed


def check_frame_memory(rays: int, realism: Realism, ray_keys: str) -> None:
    """Refuse a sensor whose frame needs more memory than this process can have; ``ray_keys``
    names the settings that give the ray count."""
    needed = frame_bytes(rays, realism)
    room, whose = memory_room()
    if not room or needed <= room:
        return
    parts = [f"the sensor casts {rays:,} rays per frame"]
    beam = realism.beam
    if beam is not None and beam.samples > 1:
        parts.append(f"{beam.samples} sub-rays a ray (`beam.samples`)")
    if beam is not None and beam.blocks > 1:
        parts.append(f"{beam.blocks} rows a ray (`beam.max_returns`)")
    raise SensorFileError(
        f"{', '.join(parts)}; a frame needs about {_size(needed)} of memory, more than the "
        f"{_size(room)} {whose} ({ray_keys} give the rays)"
    )


def memory_room() -> tuple[int, str]:
    """The bytes a frame may take, and whose they are: the machine's memory, or what is left
    under this process's address-space limit when that is less; (0, "") when unknown."""
    try:
        machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        machine = 0
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit != resource.RLIM_INFINITY:
        left = max(limit - _address_space(), 0)
        if not machine or left < machine:
            return left, "left under this process's address-space limit"
    return machine, "of this machine"


def _address_space() -> int:
    """The bytes of address space this process holds now."""
    try:
        with open("/proc/self/statm", encoding="ascii") as statm:
            return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


def _size(count: int) -> str:
    gib = count / 2**30
    if gib >= 10:
        return f"{gib:,.0f} GiB"
    if gib >= 1:
        return f"{gib:.1f} GiB"
    return f"{count / 2**20:,.0f} MiB"
