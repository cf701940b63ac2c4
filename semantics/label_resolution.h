// The label cascade for one hit: the triangle's class, the object's class, flexible rules by
// name, legacy rules, and finally unclassified (-1). Each call counts exactly one outcome.
//
// Called by every worker of a scan at once: it only reads the Lidar's tables and counts into the
// caller's own LocalCounts.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/class_rules.h"
#include "scene/lidar.h"
#include "semantics/scan_stats.h"

namespace korvex {

// The label of the first flexible rule for `class_id` whose scope is general or `scope`, whatever
// its sign; -1 when no rule qualifies.
int32_t find_class_rule(const std::vector<FlexibleClassRule>& rules, int32_t class_id,
                        RuleScope scope);

int32_t resolve_label(const Lidar& lidar, int32_t object_id, int32_t prim_id, LocalCounts& counts);

}  // namespace korvex
