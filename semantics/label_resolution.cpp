/*
 * Works out the label of one hit directly from the Lidar's tables, without a cache. resolve_label
 * picks the path: a positive triangle class wins, then a positive object class, and both go
 * through resolve_class; an object without a class goes to resolve_by_name. A class path always
 * ends in a label, so it never falls back to the name rules.
 */
#include "semantics/label_resolution.h"

#include "rules/rule_matching.h"

namespace korvex {

int32_t find_class_rule(const std::vector<FlexibleClassRule>& rules, int32_t class_id,
                        RuleScope scope) {
    for (const FlexibleClassRule& rule : rules) {
        // The first qualifying rule ends the search even with a negative label. Given class 5
        // rules labelled -1 and then 3, the result is -1 and the second is not reached.
        if (rule.class_id && *rule.class_id == class_id &&
            (rule.scope == RuleScope::general || rule.scope == scope)) {
            return rule.label;
        }
    }
    return -1;
}

namespace {

// Holds what differs between the face and object paths, so that resolve_class can serve both.
struct ClassPath {
    RuleScope scope;
    Counter source, via_rule, via_map, direct;
};

constexpr ClassPath face_path{RuleScope::face, face_src, face_via_rule, face_via_map, face_direct};
constexpr ClassPath object_path{RuleScope::object, object_src, object_via_rule, object_via_map,
                                object_direct};

int32_t resolve_class(const Lidar& lidar, int32_t class_id, const ClassPath& path,
                      const std::unordered_map<int32_t, int32_t>& class_map, LocalCounts& counts) {
    counts.count(path.source);
    const int32_t rule_label = find_class_rule(lidar.flexible_rules, class_id, path.scope);
    // A negative label, from a rule or from finding none, falls through to the map and then to the
    // class id itself. Face class 12 with no rule and a map entry 12 to 3 counts face_src and
    // face_via_map and returns 3.
    if (rule_label >= 0) {
        counts.count(path.via_rule);
        return rule_label;
    }
    auto mapped = class_map.find(class_id);
    if (mapped != class_map.end()) {
        counts.count(path.via_map);
        // The mapped label is returned whatever its sign; a negative one is still counted as
        // coming from the map.
        return mapped->second;
    }
    counts.count(path.direct);
    return class_id;
}

int32_t resolve_by_name(const Lidar& lidar, int32_t object_id, LocalCounts& counts) {
    const TreeView tree{lidar.objects, lidar.parent_index};
    for (const FlexibleClassRule& rule : lidar.flexible_rules) {
        if (!flexible_rule_matches(rule, tree, object_id)) continue;
        // A matching rule with a negative label hands the object to the legacy rules.
        if (rule.label < 0) break;
        counts.count(regex_match);
        return rule.label;
    }
    for (const LegacyClassRule& rule : lidar.legacy_rules) {
        if (legacy_rule_matches(rule, tree, object_id)) {
            counts.count(legacy_match);
            return rule.id;
        }
    }
    counts.count(unclassified);
    return -1;
}

}  // namespace

int32_t resolve_label(const Lidar& lidar, int32_t object_id, int32_t prim_id, LocalCounts& counts) {
    const std::vector<int32_t>& prim_classes = lidar.prim_class_ids;
    // A triangle outside the class table, or with a class of 0 or less, is labelled through its
    // object instead.
    if (prim_id >= 0 && static_cast<std::size_t>(prim_id) < prim_classes.size()) {
        const int32_t face_class = prim_classes[static_cast<std::size_t>(prim_id)];
        if (face_class > 0) {
            return resolve_class(lidar, face_class, face_path, lidar.face_class_map, counts);
        }
    }
    if (object_id < 0 || static_cast<std::size_t>(object_id) >= lidar.objects.size()) {
        counts.count(unclassified);
        return -1;
    }
    const int32_t object_class = lidar.objects[static_cast<std::size_t>(object_id)].class_id;
    if (object_class > 0) {
        return resolve_class(lidar, object_class, object_path, lidar.object_class_map, counts);
    }
    return resolve_by_name(lidar, object_id, counts);
}

}  // namespace korvex
