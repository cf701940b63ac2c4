"""Commands stopped by a signal that a library swallowed while the scene was made."""

import contextlib
import signal

import pytest

import korvex_tools.cli.common as common
from korvex_tools.cli.scan import main

CITY = ["--city", "--triangles", "5000", "--sensor", "spin-16", "--frames", "3", "--no-progress"]


@pytest.fixture
def city_that_swallows(monkeypatch):
    """The city, made by code that takes the signal ``signum`` in an ``except BaseException``
    (as trimesh does around its optional imports)."""

    def install(signum):
        make_city = common.generate_city

        def swallowing(*args, **kwargs):
            with contextlib.suppress(BaseException):
                signal.raise_signal(signum)
            return make_city(*args, **kwargs)

        monkeypatch.setattr(common, "generate_city", swallowing)

    return install


@pytest.mark.parametrize(
    "command, signum, status, message",
    [
        ([], signal.SIGTERM, 143, "korvex-scan: error: terminated"),
        ([], signal.SIGINT, 130, "korvex-scan: error: interrupted"),
        (
            ["dataset", "--workers", "1"],
            signal.SIGTERM,
            143,
            "korvex-scan dataset: error: terminated; run the same command again to resume",
        ),
        (
            ["dataset", "--workers", "1"],
            signal.SIGINT,
            130,
            "korvex-scan dataset: error: interrupted; run the same command again to resume",
        ),
    ],
    ids=["scan SIGTERM", "scan Ctrl-C", "dataset SIGTERM", "dataset Ctrl-C"],
)
def test_a_signal_swallowed_while_the_scene_was_made_still_stops_the_command(
    city_that_swallows, tmp_path, capsys, command, signum, status, message
):
    # Before, the command ran every frame and ended with status 0, as if no signal had come.
    city_that_swallows(signum)
    out = tmp_path / "out"
    assert main([*command, *CITY, "--format", "npz", "--out", str(out)]) == status
    assert capsys.readouterr().err.splitlines()[-1] == message
    assert sorted(p.name for p in out.glob("frame_*")) == []
