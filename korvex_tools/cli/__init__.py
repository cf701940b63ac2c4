"""The korvex-scan command: ``scan`` (one scene along a trajectory), ``dataset`` (a dataset job),
``demo`` (the demo run) and what they share (``common``).

Nothing else in korvex_tools imports this package.
"""

from .scan import main

__all__ = ["main"]
