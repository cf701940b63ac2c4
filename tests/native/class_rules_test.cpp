#include "rules/class_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "rules/pattern_search.h"
#include "test_support.h"

namespace korvex {
namespace {

struct PatternCase {
    const char* name;
    std::string pattern;
    bool case_insensitive;
    std::string text;
    bool found;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class CompiledPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(CompiledPatternTest, SearchesTheNameBytes) {
    const PatternCase& c = GetParam();
    EXPECT_EQ(pattern_found_in(compile_pattern(c.pattern, c.case_insensitive), c.text), c.found);
}

// "\xc3\xa4" and "\xc3\x84" are the UTF-8 bytes of a lower and an upper case a-umlaut.
INSTANTIATE_TEST_SUITE_P(
    Options, CompiledPatternTest,
    ::testing::Values(PatternCase{"icase_folds_ascii", "wheel", true, "Front_WHEEL", true},
                      PatternCase{"case_sensitive_does_not_fold", "wheel", false, "WHEEL", false},
                      PatternCase{"icase_leaves_utf8_bytes", "\xc3\xa4", true, "\xc3\x84", false},
                      PatternCase{"utf8_bytes_match_themselves", "\xc3\xa4", true, "\xc3\xa4",
                                  true},
                      PatternCase{"dot_is_one_byte", "^.$", true, "\xc3\xa4", false},
                      PatternCase{"two_dots_for_two_bytes", "^..$", true, "\xc3\xa4", true},
                      PatternCase{"ecmascript_class_escape", "_\\d+$", true, "Lamp_12", true},
                      PatternCase{"ecmascript_lookahead", "Car(?=_)", true, "Car_1", true},
                      PatternCase{"lookahead_rejects", "Car(?=_)", true, "Cart", false},
                      PatternCase{"empty_anchors_on_empty", "^$", true, "", true}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

TEST(CompilePatternTest, TextThatDoesNotCompileThrowsRegexError) {
    EXPECT_THROW(compile_pattern("(", true), std::regex_error);
    EXPECT_THROW(compile_pattern("[a-", false), std::regex_error);
}

// A pattern of 95,000 plain characters overflowed the stack while it compiled; one whose automaton
// is too large is refused, one just inside the limit compiles and searches.
TEST(CompilePatternTest, AutomatonBeyondTheStateLimitIsRefused) {
    EXPECT_THROW(compile_pattern(std::string(95000, 'a'), true), PatternTooLarge);
    EXPECT_THROW(compile_pattern("(?:|a){5000}", true), PatternTooLarge);
    const Pattern largest = compile_pattern(std::string(max_pattern_states - 10, 'a'), true);
    EXPECT_TRUE(pattern_found_in(largest, std::string(max_pattern_states, 'a')));
}

// ((a{1,30}){1,30}){1,30}$ searched a 101-byte name for 12 s.
TEST(PatternSearchTest, SearchBeyondItsStepsThrows) {
    const std::string name(16000, 'a');
    EXPECT_THROW(pattern_found_in(compile_pattern("(a|b)*c", true), name), SearchTooSlow);
    EXPECT_FALSE(pattern_found_in(compile_pattern("^(a|b)*c", true), name));
    EXPECT_FALSE(pattern_found_in(compile_pattern("(a|b)*c", true), name.substr(0, 100)));
}

TEST(CompilePatternTest, AddPatternDropsEmptyTextAndKeepsOrder) {
    std::vector<Pattern> patterns;
    add_pattern(patterns, "^A$", true);
    add_pattern(patterns, "", true);
    add_pattern(patterns, "^B$", true);
    ASSERT_EQ(patterns.size(), 2u);
    EXPECT_TRUE(pattern_found_in(patterns[0], "a"));
    EXPECT_TRUE(pattern_found_in(patterns[1], "b"));
}

TEST(LegacyClassRuleTest, MatchNameIsSearchNameUnlessEmpty) {
    EXPECT_EQ(testing::legacy_rule(3, "Tree").match_name(), "Tree");
    EXPECT_EQ(testing::legacy_rule(3, "Tree", "Tree_01").match_name(), "Tree_01");
    EXPECT_EQ(testing::legacy_rule(3, "", "").match_name(), "");
}

}  // namespace
}  // namespace korvex
