// The steps of the label cascade: a triangle's class, else its object's class, else the flexible
// rules by name, the legacy rules, and finally unclassified (-1). The label cache (label_cache.h)
// runs them once per triangle class and once per object when the configuration changes, so a hit
// only reads what they gave.
//
// Everything here only reads the tables; resolve_by_name is called from several workers at once.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "labels/label_tables.h"
#include "labels/name_searches.h"
#include "rules/class_rules.h"
#include "runtime/scan_stats.h"

namespace korvex {

// The way through the cascade that gave a label.
enum class Outcome : uint8_t {
    face_rule,
    face_map,
    face_direct,
    object_rule,
    object_map,
    object_direct,
    regex,
    legacy,
    unclassified,
};

struct Resolution {
    int32_t label;
    Outcome outcome;
};

// Counts the outcome, and before it the source of a class path.
void count_outcome(Outcome outcome, LocalCounts& counts);

// The label of the first flexible rule per class id whose scope is general or the one asked for,
// whatever its sign; -1 when no rule qualifies. Only the first qualifying rule of a class counts.
class ClassRuleLookup {
  public:
    ClassRuleLookup() = default;
    ClassRuleLookup(const std::vector<FlexibleClassRule>& rules, RuleScope scope);
    int32_t find(int32_t class_id) const;

  private:
    std::unordered_map<int32_t, int32_t> labels_;
};

// A class (> 0) of a triangle or of an object through its rule label (used when >= 0), its map,
// or itself.
Resolution resolve_face_class(int32_t face_class, int32_t rule_label,
                              const std::unordered_map<int32_t, int32_t>& face_class_map);
Resolution resolve_object_class(int32_t object_class, int32_t rule_label,
                                const std::unordered_map<int32_t, int32_t>& object_class_map);

// An object within the objects table that has no class (class id 0 or below): the flexible rules
// by name, else the legacy rules (the tests of both through `searches`, made for the same tables),
// else unclassified. Throws what a pattern search throws.
Resolution resolve_by_name(const LabelTables& tables, int32_t object_id, NameSearches& searches);

}  // namespace korvex
