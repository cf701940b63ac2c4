"""Labelled datasets: many frames of one scene and sensor scanned in parallel (a local process pool
or Ray actors), written a file per frame in each per-frame format and into the whole-run ones, and
listed in a manifest (see ``job``)."""

from .frames_files import frames_of, load_frames
from .job import DatasetJob, DatasetReport, run_dataset
from .manifest import read_manifest
from .workers import FrameTask

__all__ = [
    "DatasetJob",
    "DatasetReport",
    "FrameTask",
    "frames_of",
    "load_frames",
    "read_manifest",
    "run_dataset",
]
