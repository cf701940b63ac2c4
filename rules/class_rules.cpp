#include "rules/class_rules.h"

#include <pthread.h>

#include <exception>
#include <locale>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvex {

namespace {

// The pattern compiler recurses once per nested group; a few thousand levels exhaust a thread's
// stack and kill the process. No name rule needs more than a handful.
constexpr int max_group_nesting = 256;

// It also recurses once per term of a concatenation, some 100 bytes of stack per term, until the
// automaton reaches its state limit (max_pattern_states). Texts longer than this are compiled on a
// thread of their own whose stack holds that whatever the caller's thread has left.
constexpr std::size_t longest_text_compiled_in_place = 512;
constexpr std::size_t compile_stack_bytes = std::size_t{64} << 20;

int group_nesting(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::regex compile_regex(const std::string& text, bool case_insensitive) {
    auto flags = std::regex::ECMAScript;
    if (case_insensitive) flags |= std::regex::icase;
#ifdef __GLIBCXX__
    // The default matcher recurses once per character of the name, so a long name overflows the
    // stack; the polynomial matcher walks the name in a loop and finds a match exactly when the
    // default one does. It cannot do back-references, which then fail to compile.
    flags |= std::regex_constants::__polynomial;
#endif
    std::regex pattern;
    pattern.imbue(std::locale::classic());
    try {
        pattern.assign(text, flags);
    } catch (const std::regex_error& error) {
        if (error.code() != std::regex_constants::error_space) throw;
        const std::string head = text.size() <= 40 ? text : text.substr(0, 40) + "...";
        throw PatternTooLarge("pattern '" + head + "' of " + std::to_string(text.size()) +
                              " bytes needs more than the " + std::to_string(max_pattern_states) +
                              " automaton states that a pattern may have");
    }
    return pattern;
}

struct CompileJob {
    const std::string* text;
    bool case_insensitive;
    std::regex result;
    std::exception_ptr error;
};

void* run_compile_job(void* argument) {
    auto* job = static_cast<CompileJob*>(argument);
    try {
        job->result = compile_regex(*job->text, job->case_insensitive);
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

std::regex compile_on_own_stack(const std::string& text, bool case_insensitive) {
    CompileJob job{&text, case_insensitive, {}, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, compile_stack_bytes);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, run_compile_job, &job);
    pthread_attr_destroy(&attributes);
    if (failed != 0) throw std::system_error(failed, std::generic_category());
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
    return std::move(job.result);
}

}  // namespace

Pattern compile_pattern(const std::string& text, bool case_insensitive) {
    if (group_nesting(text) > max_group_nesting) {
        throw std::runtime_error("class rule pattern nests groups " +
                                 std::to_string(group_nesting(text)) + " deep, more than the " +
                                 std::to_string(max_group_nesting) + " allowed");
    }
    Pattern pattern;
    pattern.text = text;
    pattern.regex = text.size() <= longest_text_compiled_in_place
                        ? compile_regex(text, case_insensitive)
                        : compile_on_own_stack(text, case_insensitive);
    return pattern;
}

void add_pattern(std::vector<Pattern>& patterns, const std::string& text, bool case_insensitive) {
    if (!text.empty()) patterns.push_back(compile_pattern(text, case_insensitive));
}

}  // namespace korvex
