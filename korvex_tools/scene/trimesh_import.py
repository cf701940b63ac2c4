"""trimesh, imported with Ctrl-C and SIGTERM held back.

trimesh imports its optional parts inside ``except BaseException``: an interrupt raised during
one of them is taken for a missing library, and trimesh is left half-imported (a later line of
its own fails with a TypeError) while the interrupt is lost. Held back, the interrupt is raised
once the import is complete.
"""

from __future__ import annotations

from types import ModuleType

from .._interrupts import deferred_signals


def import_trimesh() -> ModuleType:
    with deferred_signals():
        import trimesh
    return trimesh
