"""The Python examples of the README and of the guides in docs/ run as written, in a fresh folder
beside the sample files of examples/, and the README's give what their comments say. The README's
second example is the user guide's first, which tests/tools/test_user_guide.py runs with the
guide's other examples; every other example runs here, once."""

import subprocess
import sys

import numpy as np
import pytest

from support.doc_examples import (
    DOCUMENTS,
    GUIDE,
    README,
    ROOT,
    SAMPLES,
    all_examples,
    examples,
    run_example,
)


def test_module_example(tmp_path):
    namespace = run_example(examples(README)[0], tmp_path)
    rows = namespace["rows"]
    np.testing.assert_allclose(rows[0], [1, 2, 5, 0, 7], atol=1e-5)
    assert np.isnan(rows[1]).all()


# The README's and the user guide's examples have tests of their own that check what they give.
CHECKED_ELSEWHERE = {README.name, GUIDE.name}


@pytest.mark.parametrize(
    "example",
    [e for e in all_examples() if e.not_run is None and e.document.name not in CHECKED_ELSEWHERE],
    ids=lambda e: e.name,
)
def test_every_python_example_runs_as_written(example, tmp_path):
    run_example(example, tmp_path)


def test_an_example_not_run_as_written_names_the_test_that_runs_it():
    for example in (e for e in all_examples() if e.not_run is not None):
        tests = [word.rstrip(".,;:)") for word in example.not_run.split() if word.startswith("tests/")]
        assert tests, example.name
        for test in tests:
            assert example.document.name in (ROOT / test).read_text(), (example.name, test)


def test_the_examples_are_found_in_every_guide():
    with_examples = {e.document.name for e in all_examples()}
    assert with_examples == {"README.md", "user-guide.md", "sensor-realism.md", "scale-out.md"}
    assert {d.name for d in DOCUMENTS} > with_examples


def test_the_sample_street_is_what_its_script_writes(tmp_path):
    written = tmp_path / "street.glb"
    subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "make_sample_scene.py"), str(written)],
        check=True, capture_output=True, timeout=300,
    )
    assert written.read_bytes() == (SAMPLES / "street.glb").read_bytes(), (
        "examples/street.glb is not what scripts/make_sample_scene.py writes: run the script"
    )
