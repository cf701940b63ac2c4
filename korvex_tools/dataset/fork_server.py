"""Imported by the local pool's fork server alone, as its preload, before it forks a worker.

SIGTERM sent to a whole process group (``timeout``, a scheduler) must not end
the fork server while the driver shuts its pool down: the pool learns of its
workers' exits from the server, takes the server's end for the end of every
worker, and abandons them half-way through their frames. The workers forked
from here inherit the setting; they end with their driver all the same (see
``workers.end_with_parent``), and so does the server, once they have.
"""

import signal

from . import workers  # noqa: F401 - the code every worker runs, imported once here

signal.signal(signal.SIGTERM, signal.SIG_IGN)
