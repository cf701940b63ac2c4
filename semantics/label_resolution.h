// The label cascade for one hit: the triangle's class, the object's class, flexible rules by
// name, legacy rules, and finally unclassified (-1). Each call counts exactly one outcome, and a
// class path first counts its source.
//
// Called by every worker of a scan at once: it only reads the Lidar's tables and counts into the
// caller's own LocalCounts.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "rules/class_rules.h"
#include "semantics/scan_stats.h"

namespace korvex {

class Lidar;

// The label of the first flexible rule for `class_id` whose scope is general or `scope`, whatever
// its sign; -1 when no rule qualifies.
int32_t find_class_rule(const std::vector<FlexibleClassRule>& rules, int32_t class_id,
                        RuleScope scope);

int32_t resolve_label(const Lidar& lidar, int32_t object_id, int32_t prim_id, LocalCounts& counts);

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

// The first qualifying flexible rule's label per class id, for one scope; -1 when there is none.
// Gives what find_class_rule gives, with one lookup instead of a pass over the rules.
class ClassRuleLookup {
  public:
    ClassRuleLookup() = default;
    ClassRuleLookup(const std::vector<FlexibleClassRule>& rules, RuleScope scope);
    int32_t find(int32_t class_id) const;

  private:
    std::unordered_map<int32_t, int32_t> labels_;
};

// A triangle's class (> 0) through its rule, the face map, or itself.
Resolution resolve_face_class(int32_t face_class, int32_t rule_label,
                              const std::unordered_map<int32_t, int32_t>& face_class_map);

// Everything after the face path for an object id within the objects table: its class through
// its rule, the object map or itself; else the flexible rules by name, the legacy rules,
// unclassified. Depends only on the object and the configuration.
Resolution resolve_object(const Lidar& lidar, int32_t object_id, int32_t object_rule_label);

}  // namespace korvex
