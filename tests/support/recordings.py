"""Rerun recordings read back by Rerun's own SDK, never by korvex_tools."""

import numpy as np


def read_recording(path):
    """Each entity's chunks of the recording as {entity: [record batch, ...]}."""
    from rerun.chunk import RrdReader

    entities = {}
    for chunk in RrdReader(path).stream():
        entities.setdefault(chunk.entity_path, []).append(chunk.to_record_batch())
    return entities


def column(batches, name):
    """The values of one column over an entity's chunks that hold it."""
    return [
        value
        for batch in batches
        if name in batch.schema.names
        for value in batch.column(name).to_pylist()
    ]


def recorded_points(path):
    """{frame: (N, 3) float32 points} of a recording's point clouds."""
    points = read_recording(path).get("/world/points", [])
    return {
        frame: np.array(positions, np.float32)
        for frame, positions in zip(column(points, "frame"), column(points, "Points3D:positions"))
    }
