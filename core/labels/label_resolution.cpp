#include "labels/label_resolution.h"

namespace korvex {

ClassRuleLookup::ClassRuleLookup(const std::vector<FlexibleClassRule>& rules, RuleScope scope) {
    for (const FlexibleClassRule& rule : rules) {
        if (rule.class_id && (rule.scope == RuleScope::general || rule.scope == scope)) {
            // emplace keeps the first qualifying rule's label.
            labels_.emplace(*rule.class_id, rule.label);
        }
    }
}

int32_t ClassRuleLookup::find(int32_t class_id) const {
    auto found = labels_.find(class_id);
    return found == labels_.end() ? -1 : found->second;
}

void count_outcome(Outcome outcome, LocalCounts& counts) {
    switch (outcome) {
        case Outcome::face_rule:
            counts.count(face_src), counts.count(face_via_rule);
            break;
        case Outcome::face_map:
            counts.count(face_src), counts.count(face_via_map);
            break;
        case Outcome::face_direct:
            counts.count(face_src), counts.count(face_direct);
            break;
        case Outcome::object_rule:
            counts.count(object_src), counts.count(object_via_rule);
            break;
        case Outcome::object_map:
            counts.count(object_src), counts.count(object_via_map);
            break;
        case Outcome::object_direct:
            counts.count(object_src), counts.count(object_direct);
            break;
        case Outcome::regex:
            counts.count(regex_match);
            break;
        case Outcome::legacy:
            counts.count(legacy_match);
            break;
        case Outcome::unclassified:
            counts.count(unclassified);
            break;
    }
}

namespace {

Resolution resolve_class(int32_t class_id, int32_t rule_label,
                         const std::unordered_map<int32_t, int32_t>& class_map, Outcome via_rule) {
    // The three outcomes of a class path follow each other in Outcome's order.
    if (rule_label >= 0) return {rule_label, via_rule};
    auto mapped = class_map.find(class_id);
    if (mapped != class_map.end()) {
        return {mapped->second, static_cast<Outcome>(static_cast<int>(via_rule) + 1)};
    }
    return {class_id, static_cast<Outcome>(static_cast<int>(via_rule) + 2)};
}

}  // namespace

Resolution resolve_face_class(int32_t face_class, int32_t rule_label,
                              const std::unordered_map<int32_t, int32_t>& face_class_map) {
    return resolve_class(face_class, rule_label, face_class_map, Outcome::face_rule);
}

Resolution resolve_object_class(int32_t object_class, int32_t rule_label,
                                const std::unordered_map<int32_t, int32_t>& object_class_map) {
    return resolve_class(object_class, rule_label, object_class_map, Outcome::object_rule);
}

Resolution resolve_by_name(const LabelTables& tables, int32_t object_id, NameSearches& searches) {
    for (std::size_t k = 0; k < tables.flexible_rules.size(); ++k) {
        if (!searches.rule_matches(k, object_id)) continue;
        const int32_t label = tables.flexible_rules[k].label;
        // A matching rule with a negative label hands the object to the legacy rules.
        if (label < 0) break;
        return {label, Outcome::regex};
    }
    for (std::size_t k = 0; k < tables.legacy_rules.size(); ++k) {
        if (searches.legacy_rule_matches(k, object_id)) {
            return {tables.legacy_rules[k].id, Outcome::legacy};
        }
    }
    return {-1, Outcome::unclassified};
}

}  // namespace korvex
