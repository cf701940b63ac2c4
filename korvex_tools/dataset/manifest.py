"""The manifest of a dataset: one row per complete frame, written by the job's driver only.

A row holds ``frame`` (index), ``sequence`` (which trajectory or pose list),
``time`` (s from the sequence's start), ``pose`` (the sensor's pose in the
world, a 4x4 matrix as 16 numbers row by row), ``file`` (the first of
``files``), ``files`` (the names of the frame's files in the output folder,
one per per-frame format of the job and its parts of the whole-run outputs,
in the order of the formats, see ``FrameOutput.frame_files``; rows of
manifests written before this column read back with ``[file]``), ``hits``
(points in each file) and ``label_counts`` ({label: points}).

While a job runs, every complete frame is appended to ``manifest.jsonl`` and
synced to disk before the next; a line cut short by a crash is ignored when
the file is read back. When the job ends (done, failed or interrupted) the
rows are written sorted as ``manifest.parquet`` when pyarrow is installed,
and the JSON lines file goes; without pyarrow ``manifest.jsonl``, rewritten
sorted, is the manifest.
"""

from __future__ import annotations

import contextlib
import json
import os
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any, TextIO

from .._errors import file_error
from .._files import atomic_file

JOURNAL = "manifest.jsonl"
PARQUET = "manifest.parquet"
COLUMNS = ("frame", "sequence", "time", "pose", "file", "files", "hits", "label_counts")


def have_pyarrow() -> bool:
    try:
        import pyarrow.parquet  # noqa: F401 - whether it imports is the answer
    except ImportError:
        return False
    return True


def manifest_path(out: str | os.PathLike[str], parquet: bool | None = None) -> Path:
    """Where the finished manifest of a dataset in ``out`` is (Parquet when pyarrow is there)."""
    parquet = have_pyarrow() if parquet is None else parquet
    return Path(out) / (PARQUET if parquet else JOURNAL)


def read_manifest(out: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The rows of the dataset in folder ``out`` (or of a manifest file), one per frame, sorted by
    frame.

    Reads ``manifest.parquet`` and ``manifest.jsonl`` where they exist; a frame
    in both takes the JSON lines row, the later one. ``label_counts`` comes back
    as {int: int}. A folder without a manifest gives no rows.
    """
    path = Path(out)
    if path.is_file():
        rows = _read_parquet(path) if path.suffix == ".parquet" else list(_read_json_lines(path))
    else:
        rows = []
        if (path / PARQUET).exists():
            rows += _read_parquet(path / PARQUET)
        if (path / JOURNAL).exists():
            rows += list(_read_json_lines(path / JOURNAL))
    by_frame = {int(row["frame"]): row for row in rows}
    return [by_frame[frame] for frame in sorted(by_frame)]


def _read_json_lines(path: Path) -> Iterator[dict[str, Any]]:
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            try:
                row = json.loads(line)
                yield _normal_row(row)
            except (ValueError, TypeError, KeyError, AttributeError):
                # A line cut short by a crash, or damaged: its frame is scanned again.
                continue


def _normal_row(row: dict[str, Any]) -> dict[str, Any]:
    return {
        "frame": int(row["frame"]),
        "sequence": int(row["sequence"]),
        "time": float(row["time"]),
        "pose": [float(v) for v in row["pose"]],
        "file": str(row["file"]),
        "files": [str(name) for name in row.get("files") or [row["file"]]],
        "hits": int(row["hits"]),
        "label_counts": {int(k): int(v) for k, v in dict(row["label_counts"]).items()},
    }


def _read_parquet(path: Path) -> list[dict[str, Any]]:
    if not have_pyarrow():
        raise file_error(path, "reading a Parquet manifest needs pyarrow (pip install pyarrow)")
    import pyarrow.parquet as pq

    try:
        table = pq.read_table(path)
    except (OSError, ValueError) as exc:
        raise file_error(path, f"cannot read the manifest: {exc}") from None
    rows = []
    for row in table.to_pylist():
        # Parquet gives a map column back as (key, value) pairs.
        row["label_counts"] = dict(row["label_counts"] or [])
        rows.append(_normal_row(row))
    return rows


def _schema() -> Any:
    import pyarrow as pa

    return pa.schema(
        [
            ("frame", pa.int64()),
            ("sequence", pa.int32()),
            ("time", pa.float64()),
            ("pose", pa.list_(pa.float64(), 16)),
            ("file", pa.string()),
            ("files", pa.list_(pa.string())),
            ("hits", pa.int64()),
            ("label_counts", pa.map_(pa.int32(), pa.int64())),
        ]
    )


def write_parquet(path: str | os.PathLike[str], rows: Iterable[dict[str, Any]]) -> None:
    """Write ``rows`` as a Parquet manifest (atomically)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = list(rows)
    columns: dict[str, list[Any]] = {name: [row[name] for row in rows] for name in COLUMNS}
    columns["label_counts"] = [sorted(row["label_counts"].items()) for row in rows]
    table = pa.table(columns, schema=_schema())
    with atomic_file(path) as stream:
        pq.write_table(table, stream)


def json_line(row: dict[str, Any]) -> str:
    fields = {name: row[name] for name in COLUMNS}
    fields["label_counts"] = {str(k): v for k, v in sorted(row["label_counts"].items())}
    return json.dumps(fields, separators=(",", ":")) + "\n"


def write_json_lines(path: str | os.PathLike[str], rows: Iterable[dict[str, Any]]) -> None:
    """Write ``rows`` as a JSON lines manifest (atomically)."""
    with atomic_file(path) as stream:
        stream.write("".join(json_line(row) for row in rows).encode("utf-8"))


class Journal:
    """The driver's running record: ``manifest.jsonl`` in ``out``, one synced line per complete
    frame.

    Opening it rewrites the file with the ``kept`` rows of an earlier run (and
    drops that run's Parquet manifest, whose rows they include); ``close``
    writes the finished manifest.
    """

    def __init__(
        self,
        out: str | os.PathLike[str],
        kept: Iterable[dict[str, Any]],
        parquet: bool | None = None,
    ) -> None:
        self.out = Path(out)
        self.parquet = have_pyarrow() if parquet is None else parquet
        self.rows: dict[int, dict[str, Any]] = {int(row["frame"]): row for row in kept}
        self.path = self.out / JOURNAL
        write_json_lines(self.path, self.sorted_rows())
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.out / PARQUET)
        self._stream = self._open()

    def _open(self) -> TextIO:
        # The journal keeps its file open from one frame to the next; close() closes it.
        return open(self.path, "a", encoding="utf-8")

    def sorted_rows(self) -> list[dict[str, Any]]:
        return [self.rows[frame] for frame in sorted(self.rows)]

    def append(self, row: dict[str, Any]) -> None:
        """Record a frame whose file is complete; one recorded already is replaced, not repeated."""
        frame = int(row["frame"])
        replaced = frame in self.rows
        self.rows[frame] = row
        if replaced:
            # Never two lines for one frame: rewrite the whole record instead of appending.
            self._stream.close()
            write_json_lines(self.path, self.sorted_rows())
            self._stream = self._open()
            return
        self._stream.write(json_line(row))
        self._stream.flush()
        os.fsync(self._stream.fileno())

    def close(self) -> Path:
        """Write the finished manifest (sorted by frame) and return its path."""
        self._stream.close()
        if self.parquet:
            target = self.out / PARQUET
            write_parquet(target, self.sorted_rows())
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)
            return target
        write_json_lines(self.path, self.sorted_rows())
        return self.path
