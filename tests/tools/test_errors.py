"""How an error's text is made one line, and how an error names the file it comes from."""

import pytest

from korvex_tools import ToolsError, load_rules
from korvex_tools._errors import file_error, naming_file, one_line

pytestmark = pytest.mark.quick


@pytest.mark.parametrize(
    "error, line",
    [
        # A failed frame was once reported by the last line of its error, which for a
        # traceback-like text is not the line that says what went wrong.
        (RuntimeError("disk full\n  while writing frame_000003.ply"), "disk full"),
        (ValueError("\n\n  first   words \nsecond"), "first words"),
        (KeyError(), "KeyError"),
        (OSError("   "), "OSError"),
    ],
)
def test_one_line_is_the_first_line_that_says_something(error, line):
    assert one_line(error) == line


@pytest.mark.parametrize(
    "message, text",
    [
        ("not valid JSON", "rules.json: not valid JSON"),
        ("rules.json: not valid JSON", "rules.json: not valid JSON"),
        ("rules.jsonx: odd", "rules.json: rules.jsonx: odd"),
    ],
)
def test_an_error_names_its_file_once(message, text):
    error = file_error("rules.json", message)
    assert isinstance(error, ToolsError) and str(error) == text


def test_naming_file_prefixes_the_tools_errors_of_the_block_and_lets_others_pass():
    with pytest.raises(ToolsError) as caught, naming_file("a.yaml"):
        raise ToolsError("element 2: no label")
    assert str(caught.value) == "a.yaml: element 2: no label"
    with pytest.raises(KeyError), naming_file("a.yaml"):
        raise KeyError("x")


def test_an_error_inside_a_file_and_one_about_the_file_name_it_alike(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text("[{", encoding="utf-8")
    wrong = tmp_path / "wrong.json"
    wrong.write_text('[{"label": "x"}]', encoding="utf-8")
    with pytest.raises(ToolsError) as parse_error:
        load_rules(broken)
    with pytest.raises(ToolsError) as content_error:
        load_rules(wrong)
    assert str(parse_error.value).startswith(f"{broken}: not valid JSON")
    assert str(content_error.value).startswith(f"{wrong}: rule 0: ")
