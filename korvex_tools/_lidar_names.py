"""The names korvex.Lidar reads and reports, written down once for the Python side.

The module does not export them; tests/tools/test_lidar_names.py checks that these agree with
what it reports and reads.
"""

# Keys of get_and_reset_stats(): one count each, then the label histogram.
TOTAL_HITS = "total_hits"
# Hits whose label came from the triangle's class (and by which way), or from the object's.
FACE_SOURCE = "face_src"
FACE_VIA_RULE, FACE_VIA_MAP, FACE_DIRECT = "face_via_rule", "face_via_map", "face_direct"
OBJECT_SOURCE = "object_src"
OBJECT_VIA_RULE, OBJECT_VIA_MAP, OBJECT_DIRECT = (
    "object_via_rule",
    "object_via_map",
    "object_direct",
)
REGEX_MATCH, LEGACY_MATCH = "regex_match", "legacy_match"
UNCLASSIFIED, DEFAULT_APPLIED = "unclassified", "default_applied"
STATS_COUNTERS = (
    TOTAL_HITS,
    FACE_SOURCE,
    FACE_VIA_RULE,
    FACE_VIA_MAP,
    FACE_DIRECT,
    OBJECT_SOURCE,
    OBJECT_VIA_RULE,
    OBJECT_VIA_MAP,
    OBJECT_DIRECT,
    REGEX_MATCH,
    LEGACY_MATCH,
    UNCLASSIFIED,
    DEFAULT_APPLIED,
)
HISTOGRAM = "label_hist"
# The histogram's bins: bin 0 counts label 0 and every negative label, the last bin its own
# label and every label above.
LABEL_BINS = 256
TOP_BIN = LABEL_BINS - 1

# Keys of the elements of set_class_rules(). An element holding a default-label key sets the
# default label; one with an `id` and a text `label` is a legacy rule; any other is a flexible
# rule: an int `label`, class ids (the specific ones win over the general one), patterns.
DEFAULT_LABEL_KEYS = ("default_label", "DefaultLabel")
LEGACY_ID, LEGACY_SEARCH_NAME = "id", "search_name"
LABEL = "label"
CLASS_ID_KEYS = ("face_class_id", "object_class_id", "class_id")
SINGLE_PATTERN_KEYS = ("Parent", "Parent2", "NotParent")
PATTERN_LIST_KEYS = ("Parents", "NotParents", "Exclude")
CASE_INSENSITIVE = "regex_case_insensitive"
