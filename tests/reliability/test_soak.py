"""A short soak in the suite: the cycles of bench/soak.py (build, configure, fail every setter once,
scan serially and on the pool, drop), 200 of them instead of 2,000."""

import os
import runpy

import pytest

from support.reliability import sanitizer_loaded

SOAK_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "soak.py")
RSS_TOLERANCE_KIB = 8 * 1024

pytestmark = pytest.mark.slow


def test_cycles_leave_threads_files_and_memory_where_they_started():
    soak = runpy.run_path(SOAK_SCRIPT)["soak"]
    (threads, fds, rss), (threads_after, fds_after, rss_after) = soak(200, report=lambda line: None)
    assert (threads_after, fds_after) == (threads, fds)
    # The address sanitizer keeps freed blocks in quarantine, so its resident size only grows.
    if not sanitizer_loaded():
        assert rss_after - rss <= RSS_TOLERANCE_KIB
