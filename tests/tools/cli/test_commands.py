"""korvex-scan's commands: the usage line, --version, a misspelt command, and the demo's own
help and run."""

import pytest

import korvex_tools
from korvex_tools.cli.scan import main


@pytest.mark.parametrize(
    "word, meant",
    [("datset", "dataset"), ("dataste", "dataset"), ("dem", "demo"), ("demmo", "demo")],
)
def test_a_misspelt_command_is_named_with_the_command_meant(word, meant, tmp_path, capsys):
    # `korvex-scan datset --city` said "give either a scene file or --city": the word was taken
    # for a scene file, beside --city.
    assert main([word, "--city", "--out", str(tmp_path)]) == 2
    assert capsys.readouterr().err == (
        f"korvex-scan: error: unknown command {word!r}; did you mean {meant!r}?\n"
    )


@pytest.mark.parametrize("word", ["datset.obj", "datset"])
def test_a_first_word_naming_a_file_is_a_scene_file(word, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    if "." not in word:
        (tmp_path / word).write_text("")  # a file of that name is what the word names
    assert main([word, "--out", str(tmp_path / "out")]) == 1
    assert "unknown command" not in capsys.readouterr().err


def test_the_usage_line_lists_the_commands(capsys):
    with pytest.raises(SystemExit) as done:
        main(["--help"])
    assert done.value.code == 0
    help_text = capsys.readouterr().out
    assert help_text.startswith("usage: korvex-scan [dataset|demo] [options] [scene]\n")
    assert "korvex-scan demo --help" in help_text and "korvex-scan dataset --help" in help_text


@pytest.mark.parametrize("command", [[], ["dataset"]])
def test_version_prints_the_package_version(command, capsys):
    with pytest.raises(SystemExit) as done:
        main([*command, "--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out == f"korvex-scan {korvex_tools.__version__}\n"


def test_the_demo_has_help_of_its_own(capsys):
    # `korvex-scan demo --help` printed korvex-scan's help: "demo" was taken for a scene file.
    with pytest.raises(SystemExit) as done:
        main(["demo", "--help"])
    assert done.value.code == 0
    help_text = capsys.readouterr().out
    assert help_text.startswith("usage: korvex-scan demo [korvex-scan options]\n")
    assert "--city --triangles 200000 --seed 7 --sensor spin-64" in " ".join(help_text.split())


def test_the_demo_runs_with_options_that_win_over_its_own(tmp_path, capsys):
    out = tmp_path / "demo"
    argv = ["demo", "--triangles", "5000", "--sensor", "spin-16", "--frames", "1"]
    assert main([*argv, "--out", str(out), "--no-progress"]) == 0
    assert {p.name for p in out.iterdir()} == {
        "frame_000000.ply",
        "frame_000000.las",
        "frame_000000_bev.png",
        "frame_000000_range.png",
        "labels.json",
    }
    header = capsys.readouterr().out.splitlines()[:2]
    assert header[0].startswith("scene: city (seed 7), ")
    assert header[1].startswith("sensor: spin-16, ") and "frames: 1;" in header[1]


def test_a_bad_option_after_demo_is_a_bad_command_line(capsys):
    with pytest.raises(SystemExit) as done:
        main(["demo", "--no-such-option"])
    assert done.value.code == 2
    assert (
        capsys.readouterr().err == "korvex-scan: error: unrecognized arguments: --no-such-option\n"
    )
