#include "labels/instances.h"

#include <cstddef>
#include <string>
#include <unordered_set>

#include "labels/rule_matching.h"

namespace korvex {

namespace {

constexpr int64_t unresolved = -2;
constexpr int64_t on_this_walk = -3;

// The position of the last object that bears object i's name, which stands for the name.
std::size_t name_key(const LabelTables& tables, std::size_t i) {
    const auto bearer = tables.name_index.find(tables.objects[i].name);
    if (bearer == tables.name_index.end() || bearer->second < 0) return i;
    const auto last = static_cast<std::size_t>(bearer->second);
    return last < tables.objects.size() ? last : i;
}

// Objects that carry a class by their record or their parent, then by a rule's naming pattern. A
// name is searched only for objects that carry no class otherwise, and once per distinct name.
std::vector<bool> carrying_a_class(const LabelTables& tables) {
    const std::size_t count = tables.objects.size();
    std::vector<bool> carries(count, false);
    std::unordered_set<std::string> groups;
    for (const LegacyClassRule& rule : tables.legacy_rules) {
        if (!rule.search_name.empty()) groups.insert(rule.search_name);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const SemanticObject& object = tables.objects[i];
        if (object.class_id != 0 || !object.class_name.empty()) carries[i] = true;
        if (groups.empty() || i >= tables.parent_index.size()) continue;
        const int32_t parent = tables.parent_index[i];
        if (parent >= 0 && static_cast<std::size_t>(parent) < count &&
            groups.count(tables.objects[static_cast<std::size_t>(parent)].name) != 0) {
            carries[i] = true;
        }
    }
    std::vector<std::size_t> keys;
    std::vector<bool> named;  // per distinct name (its key): a naming pattern is found in it
    std::vector<bool> searched;
    for (const FlexibleClassRule& rule : tables.flexible_rules) {
        if (!rule.naming_pattern || *rule.naming_pattern >= rule.parent_patterns.size()) continue;
        const Pattern& pattern = rule.parent_patterns[*rule.naming_pattern];
        if (keys.empty()) {
            for (std::size_t i = 0; i < count; ++i) keys.push_back(name_key(tables, i));
            named.assign(count, false);
        }
        searched.assign(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            if (carries[i]) continue;
            const std::size_t key = keys[i];
            if (!searched[key]) {
                searched[key] = true;
                if (!named[key]) named[key] = pattern_found_in(pattern, tables.objects[i]);
            }
            if (named[key]) carries[i] = true;
        }
    }
    return carries;
}

}  // namespace

std::vector<int64_t> object_instances(const LabelTables& tables) {
    const std::size_t count = tables.objects.size();
    const std::vector<bool> carries = carrying_a_class(tables);
    std::vector<int64_t> instance(count, unresolved);
    std::vector<std::size_t> walk;
    for (std::size_t start = 0; start < count; ++start) {
        if (instance[start] != unresolved) continue;
        // Up the chain until an answer: a carrier, an object answered before, the end of the
        // chain, or an object of this walk again (a cycle that carries no class).
        int64_t answer = -1;
        int64_t node = static_cast<int64_t>(start);
        while (node >= 0 && static_cast<std::size_t>(node) < count) {
            const auto at = static_cast<std::size_t>(node);
            if (carries[at]) {
                answer = node;
                break;
            }
            if (instance[at] != unresolved) {
                answer = instance[at] == on_this_walk ? -1 : instance[at];
                break;
            }
            instance[at] = on_this_walk;
            walk.push_back(at);
            node = at < tables.parent_index.size() ? tables.parent_index[at] : -1;
        }
        for (std::size_t at : walk) instance[at] = answer;
        instance[start] = answer;
        walk.clear();
    }
    return instance;
}

}  // namespace korvex
