"""The label names a sensor file's reflectivity table may use: every name a run shows for a label
(in its summary, legends and labels.json), a rule's ``label_name`` included.

A name that no label bears is refused before a run starts, naming the sensor file and the key.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

from .._errors import SensorFileError, ToolsError, file_error
from ..scene.label_names import label_names
from .realism import Realism

if TYPE_CHECKING:
    import korvex


class LabelledScene(Protocol):
    """What a frame takes from a scene (``korvex_tools.Scene`` is one): the object list given to
    ``Lidar.set_semantics``, the class rules, the names of labels, and a Lidar of its tables
    alone."""

    @property
    def semantics(self) -> Sequence[Mapping[str, Any]]: ...
    @property
    def rules(self) -> Sequence[Mapping[str, Any]] | None: ...
    @property
    def class_names(self) -> Mapping[int, str]: ...
    def tables_lidar(self) -> korvex.Lidar: ...


def run_label_names(
    lidar: korvex.Lidar | None = None, scene: LabelledScene | None = None
) -> dict[int, str]:
    """Label -> name as a run of ``lidar`` on ``scene`` (with the scene's rules) shows them;
    without ``lidar``, those of a Lidar of the scene's tables (``Scene.tables_lidar``: cheap, for
    a check before the scene's Lidar is built)."""
    if scene is None:
        return label_names(lidar)
    if lidar is None:
        lidar = scene.tables_lidar()
    return label_names(lidar, scene.class_names, scene.rules)


def reflectivity_table(
    realism: Realism, names: Mapping[int, str], source: str | os.PathLike[str] | None = None
) -> tuple[np.ndarray, np.ndarray] | None:
    """The sorted (K,) int64 labels and (K,) float32 reflectivities of the intensity settings,
    names resolved through ``names``; None without intensity settings. A name no label bears
    raises SensorFileError, naming ``source`` (the sensor file) when given."""
    if realism.intensity is None:
        return None
    try:
        return realism.intensity.label_table(names)
    except ToolsError as exc:
        if source is None:
            raise SensorFileError(str(exc)) from None
        raise file_error(source, str(exc), SensorFileError) from None


def check_reflectivity_names(
    settings: Realism | Any, names: Mapping[int, str], source: str | os.PathLike[str] | None = None
) -> None:
    """Refuse (SensorFileError, naming ``source``) a reflectivity key of a sensor (or of its
    realism ``settings``) that names no label of ``names``, the names the run shows
    (``run_label_names``, or ``label_names`` with the run's rules)."""
    realism = settings if isinstance(settings, Realism) else settings.realism
    reflectivity_table(realism, names, source)
