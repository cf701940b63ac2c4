"""A dataset job's start: what its workers build checked in the driver first, and a worker's
start-up failure carried back to the driver.

A worker builds a Lidar of the scene and the tables the sensor's realism settings need from it
(reflectivities by class name, instances by object) before it scans a frame. Those tables depend
on the scene's objects, class names and rules, not on its triangles, so the driver builds them
once from a Lidar without triangles (cheap, whatever the mesh): a mistake there, such as a
reflectivity for a class the scene does not have, ends the job with its own line before any
worker starts.

What only a worker finds (its Lidar of the whole mesh does not fit in its memory) travels back as
a ``WorkerStartError`` for every frame sent to it, and the driver ends the job with its line. A
process pool would take a failing initializer for a dead worker instead, and start new workers
that fail the same way until the job gives up on frames that were never the problem.
"""

from __future__ import annotations

from .._errors import ToolsError, one_line
from ..scene.scene import Scene
from ..sensing.scanning import scan_context
from ..sensing.sensors import Sensor


def check_worker_start(scene: Scene, sensor: Sensor) -> None:
    """Build what a worker builds at its start, but from a Lidar without triangles: raises the
    ToolsError a worker would raise for the scene's objects, rules and the sensor's settings."""
    scan_context(scene.tables_lidar(), sensor, scene)


class WorkerStartError(Exception):
    """Why a worker could not start, as it travels to the driver: the error's one line, and its
    kind (the ToolsError subclass it was, or ToolsError)."""

    def __init__(self, reason: str, kind: type[ToolsError] = ToolsError) -> None:
        super().__init__(reason, kind)
        self.reason = reason
        self.kind = kind

    @classmethod
    def of(cls, error: BaseException) -> WorkerStartError:
        return cls(one_line(error), type(error) if isinstance(error, ToolsError) else ToolsError)

    def for_driver(self, worker: str) -> ToolsError:
        """The error the job ends with: ``<worker> cannot start: <reason>``, of the same kind."""
        return self.kind(f"{worker} cannot start: {self.reason}")
