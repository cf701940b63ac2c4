#include "bindings/convert.h"
#include "bindings/readers.h"
#include "lidar/configuration.h"

namespace korvex::binding {

namespace {

enum class ElementKind { default_label, legacy, flexible };

ElementKind classify(const py::dict& element) {
    if (is_given(element, "default_label") || is_given(element, "DefaultLabel")) {
        return ElementKind::default_label;
    }
    if (contains(element, "id") && contains(element, "label") &&
        PyUnicode_Check(item(element, "label").ptr())) {
        return ElementKind::legacy;
    }
    return ElementKind::flexible;
}

// A default-label element never fails the call: a value that cannot be read or converted gives
// nothing, and the default label stays as it was.
std::optional<int32_t> read_default_label(const py::dict& element) {
    try {
        const char* key = is_given(element, "default_label") ? "default_label" : "DefaultLabel";
        return to_int32(item(element, key));
    } catch (py::error_already_set&) {
    } catch (py::cast_error&) {
    }
    return std::nullopt;
}

LegacyClassRule read_legacy_rule(const py::dict& element) {
    LegacyClassRule rule;
    rule.id = to_int32(item(element, "id"));
    rule.label = to_text(item(element, "label"));
    if (is_given(element, "search_name")) rule.search_name = to_text(item(element, "search_name"));
    return rule;
}

void read_class_id_and_scope(FlexibleClassRule& rule, const py::dict& element) {
    bool has_specific = false;
    if (is_given(element, "face_class_id")) {
        rule.class_id = to_int32(item(element, "face_class_id"));
        rule.scope = RuleScope::face;
        has_specific = true;
    }
    if (is_given(element, "object_class_id")) {
        rule.class_id = to_int32(item(element, "object_class_id"));
        rule.scope = RuleScope::object;
        has_specific = true;
    }
    if (!has_specific && is_given(element, "class_id")) {
        rule.class_id = to_int32(item(element, "class_id"));
        rule.scope = RuleScope::general;
    }
}

void read_single_pattern(std::vector<Pattern>& patterns, py::handle value, bool icase) {
    add_pattern(patterns, to_text(value), icase);
}

// A list gives one pattern per item, a str one pattern; any other value adds nothing.
void read_pattern_list(std::vector<Pattern>& patterns, py::handle value, bool icase) {
    if (PyList_Check(value.ptr())) {
        const auto list = py::reinterpret_borrow<py::list>(value);
        for (std::size_t i = 0;; ++i) {
            py::object text = list_item(list, i);
            if (!text) break;
            read_single_pattern(patterns, text, icase);
        }
    } else if (PyUnicode_Check(value.ptr())) {
        read_single_pattern(patterns, value, icase);
    }
}

void read_patterns(FlexibleClassRule& rule, const py::dict& element, bool icase) {
    struct PatternKey {
        const char* key;
        bool is_list;
        std::vector<Pattern> FlexibleClassRule::*patterns;
        bool names_the_object;  // the first given of these gives naming_pattern
    };
    static const PatternKey keys[] = {
        {"Parent", false, &FlexibleClassRule::parent_patterns, true},
        {"Parent2", false, &FlexibleClassRule::parent_patterns, false},
        {"Parents", true, &FlexibleClassRule::parent_patterns, true},
        {"NotParent", false, &FlexibleClassRule::exclusion_patterns, false},
        {"NotParents", true, &FlexibleClassRule::exclusion_patterns, false},
        {"Exclude", true, &FlexibleClassRule::exclusion_patterns, false},
    };
    bool naming_read = false;
    for (const PatternKey& key : keys) {
        if (!is_given(element, key.key)) continue;
        const py::object value = item(element, key.key);
        const std::size_t before = (rule.*key.patterns).size();
        if (key.is_list) {
            read_pattern_list(rule.*key.patterns, value, icase);
        } else {
            read_single_pattern(rule.*key.patterns, value, icase);
        }
        if (key.names_the_object && !naming_read) {
            naming_read = true;
            if ((rule.*key.patterns).size() > before) rule.naming_pattern = before;
        }
    }
}

FlexibleClassRule read_flexible_rule(const py::dict& element) {
    FlexibleClassRule rule;
    if (!contains(element, "label")) {
        throw std::runtime_error("Flexible class rule must contain 'label' (int)");
    }
    rule.label = to_int32(item(element, "label"));
    read_class_id_and_scope(rule, element);
    const bool icase = !is_given(element, "regex_case_insensitive") ||
                       to_truth(item(element, "regex_case_insensitive"));
    read_patterns(rule, element, icase);
    return rule;
}

}  // namespace

void set_class_rules(Lidar& lidar, const py::list& rules) {
    std::size_t next = 0;
    korvex::set_class_rules(lidar, [&]() -> std::optional<ClassRuleElement> {
        for (;;) {
            const py::object entry = list_item(rules, next++);
            if (!entry) return std::nullopt;
            const py::dict element = as_dict(entry);
            switch (classify(element)) {
                case ElementKind::default_label:
                    if (std::optional<int32_t> value = read_default_label(element)) {
                        return DefaultLabel{*value};
                    }
                    break;
                case ElementKind::legacy:
                    return read_legacy_rule(element);
                case ElementKind::flexible:
                    try {
                        return read_flexible_rule(element);
                    } catch (const PatternTooLarge& error) {
                        throw std::runtime_error("class rule " + std::to_string(next - 1) + ": " +
                                                 error.what());
                    }
            }
        }
    });
}

}  // namespace korvex::binding
