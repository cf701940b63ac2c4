"""The names korvex_tools keeps for the module's counters, histogram and rule keys are the ones
korvex.Lidar reports and reads."""

import pytest

from korvex_tools import _lidar_names as lidar
from korvex_tools import check_rules
from korvex_tools._errors import ToolsError
from support.meshes import build, probe_labels, scan_labels, strip_mesh

pytestmark = pytest.mark.quick

BROKEN_PATTERN = "("
# Keys a rule might hold by mistake: near misses of the keys the module reads.
NEAR_MISSES = ["parent", "Parent3", "Parents2", "parents", "exclude", "NotParent2"]


@pytest.fixture
def strip():
    """Three objects, one ray each, whose own class ids are 300, -5 and 254."""
    lidar_ = build(*strip_mesh([0, 1, 2]))
    lidar_.set_semantics(
        [
            {"id": 0, "name": "High", "class_id": 300},
            {"id": 1, "name": "Negative", "class_id": -5},
            {"id": 2, "name": "Top", "class_id": 254},
        ]
    )
    return lidar_


def test_the_counters_and_the_histogram_are_the_keys_of_the_stats(strip):
    scan_labels(strip, 3)
    stats = strip.get_and_reset_stats()
    assert list(stats) == [*lidar.STATS_COUNTERS, lidar.HISTOGRAM]


def test_the_top_bin_holds_its_label_and_every_label_above_and_bin_0_the_negative_ones(strip):
    assert scan_labels(strip, 3) == [300, -1, 254]
    histogram = strip.get_and_reset_stats()[lidar.HISTOGRAM]
    assert histogram == {lidar.TOP_BIN: 1, 0: 1, lidar.TOP_BIN - 1: 1}
    assert lidar.TOP_BIN == 255 == lidar.LABEL_BINS - 1


@pytest.mark.parametrize("key", lidar.SINGLE_PATTERN_KEYS + lidar.PATTERN_LIST_KEYS)
def test_the_module_reads_every_pattern_key(strip, key):
    with pytest.raises(RuntimeError, match="regular expression"):
        strip.set_class_rules([{lidar.LABEL: 1, key: BROKEN_PATTERN}])


@pytest.mark.parametrize("key", NEAR_MISSES)
def test_the_module_reads_no_other_pattern_key(strip, key):
    strip.set_class_rules([{lidar.LABEL: 1, key: BROKEN_PATTERN}])


@pytest.mark.parametrize("key", [lidar.LABEL, *lidar.CLASS_ID_KEYS])
def test_the_module_and_the_rule_check_both_refuse_a_text_where_a_number_goes(strip, key):
    rule = {lidar.LABEL: 1, key: "seven"}
    with pytest.raises(RuntimeError, match="to C\\+\\+ type 'int'"):
        strip.set_class_rules([rule])
    with pytest.raises(ToolsError, match=f"`{key}` must be a whole number"):
        check_rules([rule])


def test_the_legacy_search_name_is_read_as_text(strip):
    rule = {lidar.LEGACY_ID: 7, lidar.LABEL: "pole", lidar.LEGACY_SEARCH_NAME: 3}
    with pytest.raises(RuntimeError, match="to C\\+\\+ type 'std::"):
        strip.set_class_rules([rule])
    with pytest.raises(ToolsError, match="must be text"):
        check_rules([rule])


@pytest.mark.parametrize("key", lidar.DEFAULT_LABEL_KEYS)
def test_each_default_label_key_sets_the_default_label(probe, key):
    # A rule that gives every named object label 0 shows the default label in its place.
    probe.set_class_rules([{key: 12}, {lidar.LABEL: 0}])
    assert probe_labels(probe)[0] == 12


def test_a_near_miss_of_the_default_label_key_is_a_rule_without_a_label(strip):
    with pytest.raises(RuntimeError, match="must contain 'label'"):
        strip.set_class_rules([{"defaultLabel": 12}])
