"""Rule files: the list for set_class_rules in JSON or YAML, checked element by element."""

import json

import pytest
import yaml

from korvex_tools import SpinningSensor, ToolsError, apply_rules, load_rules, scan
from support.scenes import wall_scene

pytestmark = pytest.mark.quick

RULES = [
    {"label": 5, "Parents": ["^Wall$"], "Exclude": "Door"},
    {"id": 7, "label": "pole", "search_name": "Streetlights"},
    {"default_label": 12},
]


@pytest.mark.parametrize("suffix", [".json", ".yaml"])
def test_a_rule_file_loads_and_labels_a_scan(tmp_path, suffix):
    path = tmp_path / f"rules{suffix}"
    path.write_text(json.dumps(RULES) if suffix == ".json" else yaml.safe_dump(RULES))
    rules = load_rules(path)
    assert rules == RULES
    lidar = wall_scene(class_id=0).make_lidar()
    apply_rules(lidar, rules, str(path))
    rows = scan(lidar, SpinningSensor(elevations_deg=(0.0,), azimuth_resolution_deg=90.0))
    assert rows[2, 4] == 5.0
    assert lidar.get_and_reset_stats()["regex_match"] == 1
    assert lidar.get_class_map() == {7: "pole"}


@pytest.mark.parametrize(
    "content, message",
    [
        ({"label": 1}, "a rule file must hold a list of rules"),
        ([{"label": 1, "Parent": "^Road"}, "Road"], "rule 1: a rule must be a mapping, not str"),
        ([{"Parent": "Road"}], "rule 0: a rule needs a `label`"),
        ([{"label": 2.5, "Parent": "Road"}], "rule 0: `label` must be a whole number, not 2.5"),
        ([{"label": True}], "rule 0: `label` must be a whole number, not True"),
        (
            [{"label": 1, "object_class_id": "car"}],
            "rule 0: `object_class_id` must be a whole number",
        ),
        ([{"label": 1, "Parent": ["Road"]}], "rule 0: `Parent` must be one pattern"),
        (
            [{"label": 1, "Exclude": ["Road", 3]}],
            "rule 0: `Exclude` must be a pattern or a list of patterns",
        ),
        (
            [{"label": 1, "regex_case_insensitive": "no"}],
            "rule 0: `regex_case_insensitive` must be true or false",
        ),
        ([{"id": None, "label": "tree"}], "rule 0: `id` must be a whole number, not None"),
        ([{"id": 3, "label": "tree", "search_name": 5}], "rule 0: `search_name` must be text"),
        ([{"default_label": "x"}], "rule 0: `default_label` must be a whole number"),
        ([{"label": 2**31}], "rule 0: `label` 2147483648 does not fit in 32 bits"),
    ],
)
def test_malformed_rules_are_reported_with_their_position(tmp_path, content, message):
    path = tmp_path / "rules.yaml"
    path.write_text(yaml.safe_dump(content))
    with pytest.raises(ToolsError, match=f"^{path}: {message}"):
        load_rules(path)


def test_a_pattern_the_kernel_refuses_is_a_tools_error_and_a_broken_file_names_its_line(tmp_path):
    lidar = wall_scene(class_id=0).make_lidar()
    toward_the_wall = [[0, 0, 0]], [[1, 0, 0]]
    apply_rules(lidar, [{"label": 5, "Parent": "^Wall$"}], "earlier.yaml")
    assert lidar.scan_with_info(*toward_the_wall)[0].tolist() == [10, 0, 0, 0, 5]
    with pytest.raises(ToolsError) as refused:
        apply_rules(lidar, [{"label": 1, "Parent": "("}], "my.yaml")
    assert str(refused.value) == (
        "my.yaml: the rules were refused: Mismatched '(' and ')' in regular expression"
    )
    # Loading rules starts from none: the refused load leaves the wall without a label, and the
    # Lidar scans on.
    assert lidar.scan_with_info(*toward_the_wall)[0].tolist() == [10, 0, 0, 0, -1]
    path = tmp_path / "rules.yaml"
    path.write_text("- label: 1\n  Parent: [unclosed\n")
    with pytest.raises(ToolsError, match=r"rules.yaml: not valid YAML: .*\(line \d+\)"):
        load_rules(path)
