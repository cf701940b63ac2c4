"""Memory and threads running out: construction and scans under an address-space limit, each in a
process of its own. A failure must be a clean exception that leaves no thread or file behind, and
the process must go on building and scanning once memory is back. (Faults inside the chunks of a
parallel scan are injected in the native fault tests, where a chunk's allocations can be failed.)"""

from support.meshes import available_cpus
from support.reliability import needs_plain_allocator, run_isolated

pytestmark = needs_plain_allocator

PRELUDE = """
    import json, os, resource
    import numpy as np
    from support.meshes import build, rays_toward_wall, wall_mesh
    from support.reliability import open_fd_count, thread_count

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

    def call_with_room(room, call):
        # Runs call() with only `room` bytes of address space to spare; returns what it raised.
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, HARD))
        try:
            call()
        except BaseException as error:
            return f"{type(error).__name__}: {error}"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        return None
"""


def test_batch_whose_result_does_not_fit_raises_memory_error_and_the_lidar_scans_on():
    outcome = run_isolated(
        PRELUDE
        + """
    lidar = build(*wall_mesh())
    origins, dirs = rays_toward_wall(4_000_000)  # 48 MB each; the result needs 80 MB
    first = lidar.scan_with_info(origins[:1000], dirs[:1000]).copy()
    lidar.get_and_reset_stats()
    threads = thread_count()

    error = call_with_room(16 << 20, lambda: lidar.scan_with_info(origins, dirs))
    stats_after_failure = lidar.get_and_reset_stats()["total_hits"]
    rows = lidar.scan_with_info(origins, dirs)
    print(json.dumps({
        "error": error,
        "hits counted by the failed scan": stats_after_failure,
        "threads lost": threads - thread_count(),
        "rows equal": bool((rows[:1000] == first).all()),
        "hits": lidar.get_and_reset_stats()["total_hits"],
    }))
    """
    )
    assert outcome == {
        "error": "MemoryError: std::bad_alloc",
        "hits counted by the failed scan": 0,
        "threads lost": 0,
        "rows equal": True,
        "hits": 4_000_000,
    }


def test_rays_whose_conversion_does_not_fit_raise_memory_error():
    # Converting float64 rays needs a float32 copy of each array; when that copy could not be
    # allocated the scan raised "TypeError: incompatible function arguments".
    outcome = run_isolated(
        PRELUDE
        + """
    lidar = build(*wall_mesh())
    origins, dirs = (a.astype(np.float64) for a in rays_toward_wall(4_000_000))  # 96 MB each
    errors = [call_with_room(16 << 20, lambda: lidar.scan_with_info(origins, dirs)),
              call_with_room(16 << 20, lambda: lidar.set_prim_class_ids(np.zeros(8_000_000)))]
    rows = lidar.scan_with_info(origins, dirs)
    print(json.dumps({"errors": [e.split(":")[0] for e in errors],
                      "hits": int((rows[:, 2] == 5).sum())}))
    """
    )
    assert outcome == {"errors": ["MemoryError", "MemoryError"], "hits": 4_000_000}


def test_pool_that_cannot_start_its_workers_fails_construction_and_leaves_no_thread():
    # With 1 GiB thread stacks and room for 0.5 or 1.5 of them, the kernel's device and scene fit but
    # the first or the second worker cannot be started. (Tighter limits reach into the kernel's own
    # device creation, which can then abort the process or hang when the device is released.)
    outcome = run_isolated(
        PRELUDE
        + """
    # No Lidar lives yet, so neither the workers nor the kernel's build threads exist.
    threads, fds = thread_count(), open_fd_count()
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    errors = [call_with_room(int(stacks * stack), lambda: build(*wall_mesh())) for stacks in (0.5, 1.5)]
    lost = [thread_count() - threads, open_fd_count() - fds]
    lidar = build(*wall_mesh())
    hits = bool(np.allclose(lidar.scan_with_info(*rays_toward_wall(300))[:, 2], 5))
    print(json.dumps({"errors": errors, "threads and fds left": lost, "scans after": hits}))
    """,
        stack_kib=1 << 20,
    )
    # A pool has a worker for each CPU but the calling thread's: on two CPUs, no second one.
    workers = available_cpus() - 1
    refused = "RuntimeError: Resource temporarily unavailable"
    assert outcome == {
        "errors": [refused if workers >= 1 else None, refused if workers >= 2 else None],
        "threads and fds left": [0, 0],
        "scans after": True,
    }
