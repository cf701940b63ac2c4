"""The Python examples of README.md and docs/*.md, run as a reader would run them.

An example is a ```python block. One that the guides' own test does not run as written has the
line ``<!-- not run as written: WHY -->`` just above its opening fence (hidden when the page is
shown); WHY says what it would cost and which test runs it instead.
"""

from __future__ import annotations

import os
import re
import shutil
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
GUIDE = ROOT / "docs" / "user-guide.md"
DOCUMENTS = (README, *sorted((ROOT / "docs").glob("*.md")))
# The sample scenes the examples load (street.glb), copied into the folder an example runs in.
SAMPLES = ROOT / "examples"

_BLOCK = re.compile(
    r"(?:<!-- not run as written: (?P<why>.+?) -->\n)?```python\n(?P<code>.*?)```", re.S
)


@dataclass(frozen=True)
class Example:
    document: Path
    line: int  # the line of the document where the code starts
    code: str
    not_run: str | None  # why the guides' test does not run it as written

    @property
    def name(self) -> str:
        return f"{self.document.relative_to(ROOT)}:{self.line}"


def examples(document: Path) -> list[Example]:
    """The Python examples of one document, in order."""
    text = document.read_text(encoding="utf-8")
    return [
        Example(document, text.count("\n", 0, match.start("code")) + 1, match["code"], match["why"])
        for match in _BLOCK.finditer(text)
    ]


def all_examples() -> list[Example]:
    return [example for document in DOCUMENTS for example in examples(document)]


def run_example(example: Example, folder: Path, code: str | None = None) -> dict:
    """Runs the example (or ``code``, a changed copy of it) as a script in ``folder``, beside a
    copy of the sample files; returns its globals. A traceback names the document's own lines."""
    for sample in SAMPLES.glob("*.glb"):
        shutil.copy(sample, folder / sample.name)
    source = "\n" * (example.line - 1) + (example.code if code is None else code)
    namespace = {"__name__": "__main__"}
    before = Path.cwd()
    os.chdir(folder)
    try:
        exec(compile(source, str(example.document), "exec"), namespace)
    finally:
        os.chdir(before)
    return namespace
