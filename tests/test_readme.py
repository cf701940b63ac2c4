"""The README's Python example runs as written and gives what its comments say."""

import pathlib
import re

import numpy as np

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_example():
    block = re.search(r"```python\n(.*?)```", README.read_text(), re.S).group(1)
    namespace = {}
    exec(compile(block, str(README), "exec"), namespace)
    rows = namespace["rows"]
    np.testing.assert_allclose(rows[0], [1, 2, 5, 0, 7], atol=1e-5)
    assert np.isnan(rows[1]).all()
