// The label cascade written the plain way, one hit at a time, straight from its definition: a pass
// over the rules for a class, the pattern searches of every rule for a name. The scans resolve
// through the label cache instead; tests hold the cache's labels and counts against these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "labels/label_tables.h"
#include "labels/rule_matching.h"
#include "runtime/scan_stats.h"

namespace korvex::testing {

// The label of the first flexible rule for `class_id` whose scope is general or `scope`, whatever
// its sign; -1 when no rule qualifies.
inline int32_t find_class_rule(const std::vector<FlexibleClassRule>& rules, int32_t class_id,
                               RuleScope scope) {
    for (const FlexibleClassRule& rule : rules) {
        if (rule.class_id && *rule.class_id == class_id &&
            (rule.scope == RuleScope::general || rule.scope == scope)) {
            return rule.label;
        }
    }
    return -1;
}

// A class path: the first qualifying rule when its label is not negative, else the map, else the
// class itself. Counts the source and one of the three outcomes after it.
inline int32_t resolve_class(int32_t class_id, int32_t rule_label,
                             const std::unordered_map<int32_t, int32_t>& map, Counter source,
                             Counter via_rule, Counter via_map, Counter direct,
                             LocalCounts& counts) {
    counts.count(source);
    if (rule_label >= 0) {
        counts.count(via_rule);
        return rule_label;
    }
    auto mapped = map.find(class_id);
    if (mapped != map.end()) {
        counts.count(via_map);
        return mapped->second;
    }
    counts.count(direct);
    return class_id;
}

// The label of a hit on triangle `prim_id` of object `object_id`, before the default label.
inline int32_t resolve_label(const LabelTables& tables, int32_t object_id, int32_t prim_id,
                             LocalCounts& counts) {
    const std::vector<int32_t>& prim_classes = tables.prim_class_ids;
    const int32_t face_class =
        prim_id >= 0 && static_cast<std::size_t>(prim_id) < prim_classes.size()
            ? prim_classes[static_cast<std::size_t>(prim_id)]
            : 0;
    if (face_class > 0) {
        return resolve_class(
            face_class, find_class_rule(tables.flexible_rules, face_class, RuleScope::face),
            tables.face_class_map, face_src, face_via_rule, face_via_map, face_direct, counts);
    }
    if (object_id >= 0 && static_cast<std::size_t>(object_id) < tables.objects.size()) {
        const int32_t object_class = tables.objects[static_cast<std::size_t>(object_id)].class_id;
        if (object_class > 0) {
            return resolve_class(
                object_class,
                find_class_rule(tables.flexible_rules, object_class, RuleScope::object),
                tables.object_class_map, object_src, object_via_rule, object_via_map, object_direct,
                counts);
        }
        const TreeView tree{tables.objects, tables.parent_index};
        for (const FlexibleClassRule& rule : tables.flexible_rules) {
            if (!flexible_rule_matches(rule, tree, object_id)) continue;
            // A matching rule with a negative label hands the object to the legacy rules.
            if (rule.label < 0) break;
            counts.count(regex_match);
            return rule.label;
        }
        for (const LegacyClassRule& rule : tables.legacy_rules) {
            if (legacy_rule_matches(rule, tree, object_id)) {
                counts.count(legacy_match);
                return rule.id;
            }
        }
    }
    counts.count(unclassified);
    return -1;
}

// The label that a scan gives the hit: a resolved 0 becomes the default label when that is 0 or
// more; the hit, the default label and the histogram bin are counted.
inline int32_t scan_label(const LabelTables& tables, int32_t object_id, int32_t prim_id,
                          LocalCounts& counts) {
    int32_t label = resolve_label(tables, object_id, prim_id, counts);
    if (label == 0 && tables.default_label >= 0) label = tables.default_label;
    counts.count(total_hits);
    if (tables.default_label >= 0 && label == tables.default_label) counts.count(default_applied);
    counts.count_label(label);
    return label;
}

}  // namespace korvex::testing
