// The by-name resolutions (label_resolution.h), which remember searches and chain answers as they
// go (name_searches.h), against the plain cascade (label_oracle.h), which walks every chain and
// searches every name anew. Random trees of long chains and cycles, some names too long to be
// searched (their error gives the length, so it tells which object failed); the objects are asked
// in several orders and from several threads at once, since what is remembered depends on who asked
// first. Each must get the oracle's label or raise the oracle's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "label_oracle.h"
#include "labels/label_resolution.h"
#include "random_draw.h"
#include "test_support.h"

namespace korvex {
namespace {

using testing::legacy_rule;
using testing::RuleBuilder;
using testing::semantic_object;

// A label, or the message of the error raised instead.
using Answer = std::variant<int32_t, std::string>;

template <class Resolve>
Answer answer_of(const Resolve& resolve) {
    try {
        return resolve();
    } catch (const std::runtime_error& error) {
        return std::string(error.what());
    }
}

class TreeDraw : public testing::RandomDraw {
  public:
    explicit TreeDraw(uint32_t seed) : RandomDraw(seed) {}

    LabelTables tables() {
        LabelTables tables;
        const int32_t count = integer(1, 400);
        std::vector<std::string> names;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t kind = integer(0, 19);
            if (kind == 0) {
                names.push_back(
                    std::string(max_searched_name_length + 1 + static_cast<std::size_t>(i), 'a'));
            } else if (kind <= 5) {
                names.push_back(pick(stems_));
            } else {
                names.push_back(pick(stems_) + "_" + std::to_string(i));
            }
        }
        for (int32_t i = 0; i < count; ++i) {
            // Mostly the next object, for long chains; else any object, for trees and cycles.
            const int32_t kind = integer(0, 9);
            std::string parent = kind == 0 ? "Nowhere"
                                 : kind <= 5
                                     ? names[static_cast<std::size_t>((i + 1) % count)]
                                     : names[static_cast<std::size_t>(integer(0, count - 1))];
            tables.objects.push_back(semantic_object(names[static_cast<std::size_t>(i)], parent));
            tables.objects.back().id = i;
        }
        rebuild_tree_indices(tables.objects, tables.name_index, tables.parent_index);
        for (int32_t k = integer(0, 4); k > 0; --k) {
            RuleBuilder rule(integer(-1, 9));
            if (chance(60)) rule.parents({pick(patterns_), chance(30) ? pick(patterns_) : ""});
            if (chance(40)) rule.excludes({pick(patterns_)});
            rule.case_sensitive(chance(30));
            tables.flexible_rules.push_back(rule);
        }
        for (int32_t k = integer(0, 3); k > 0; --k) {
            const std::string& label = chance(50) ? pick(stems_) : pick(names);
            tables.legacy_rules.push_back(
                legacy_rule(integer(10, 20), label, chance(20) ? pick(names) : ""));
        }
        return tables;
    }

    std::vector<int32_t> shuffled(int32_t count) {
        std::vector<int32_t> order(static_cast<std::size_t>(count));
        for (int32_t i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), generator());
        return order;
    }

  private:
    const std::vector<std::string> stems_ = {"Street", "Car", "Wheel", "car", "Roof", ""};
    const std::vector<std::string> patterns_ = {"Car", "^Street", "eel", "_1", "^$", "Roof_\\d+$"};
};

// Resolves the objects in `order` with one NameSearches, on `threads` threads that take every
// threads-th object of the order.
std::vector<Answer> resolve_in_order(const LabelTables& tables, const std::vector<int32_t>& order,
                                     std::size_t threads) {
    NameSearches searches(tables);
    std::vector<Answer> answers(tables.objects.size());
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t k = t; k < order.size(); k += threads) {
                const int32_t object = order[k];
                answers[static_cast<std::size_t>(object)] =
                    answer_of([&] { return resolve_by_name(tables, object, searches).label; });
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return answers;
}

TEST(NameSearchesTest, RememberedAnswersAreThoseOfThePlainCascadeInEveryOrder) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        TreeDraw draw(seed);
        const LabelTables tables = draw.tables();
        const auto count = static_cast<int32_t>(tables.objects.size());
        std::vector<Answer> expected;
        for (int32_t i = 0; i < count; ++i) {
            LocalCounts counts;
            expected.push_back(
                answer_of([&] { return testing::resolve_label(tables, i, -1, counts); }));
        }
        std::vector<int32_t> forward = draw.shuffled(count);
        std::sort(forward.begin(), forward.end());
        const std::vector<int32_t> backward(forward.rbegin(), forward.rend());
        const std::vector<std::pair<std::string, std::vector<int32_t>>> orders = {
            {"forward", forward}, {"backward", backward}, {"shuffled", draw.shuffled(count)}};
        for (const auto& [name, order] : orders) {
            for (const std::size_t threads : {1, 4}) {
                const std::vector<Answer> answers = resolve_in_order(tables, order, threads);
                for (int32_t i = 0; i < count; ++i) {
                    ASSERT_EQ(answers[static_cast<std::size_t>(i)],
                              expected[static_cast<std::size_t>(i)])
                        << "seed " << seed << ", " << name << " on " << threads
                        << " threads, object " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvex
