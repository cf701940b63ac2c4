"""The README's Python examples run as written and give what their comments say. The second is
the user guide's, which tests/tools/test_user_guide.py runs."""

import pathlib
import re

import numpy as np
import pytest

pytestmark = pytest.mark.quick

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def examples():
    return re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


def test_module_example():
    namespace = {}
    exec(compile(examples()[0], str(README), "exec"), namespace)
    rows = namespace["rows"]
    np.testing.assert_allclose(rows[0], [1, 2, 5, 0, 7], atol=1e-5)
    assert np.isnan(rows[1]).all()
