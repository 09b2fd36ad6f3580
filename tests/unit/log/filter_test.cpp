/*
 * Parses filter texts and asks the resulting Filter about pairs of level and target. The first
 * tests cover the directive grammar and which directive wins. The later ones cover two helpers
 * built on it: filter_from_env, which replaces a missing or bad value with a default, and
 * ceiling_warning, which reports directives the build cannot honour.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_embedder_lib/log_setup/init_tracing.hpp"

namespace kavo::log {
namespace {

// One question to a filter and the answer it must give.
struct Probe {
    Level level;
    std::string target;
    bool expected;
};

// Puts the filter text, level and target in the failure message, since many probes share this one
// assertion.
void expect_probes(const Filter& filter, const std::string& text, const std::vector<Probe>& probes) {
    for (const Probe& p : probes) {
        EXPECT_EQ(filter.enabled(p.level, p.target), p.expected)
            << "filter \"" << text << "\", " << level_name(p.level) << " " << p.target;
    }
}

// Level names ignore case, and digits work too: in " 3 , a=5 ," the 3 allows Info but not Debug,
// and 5 opens Trace for "a". Spaces and the empty piece after the last comma are skipped. A target
// covers itself and what follows it after "::", so proc_client does not cover proc_clientele.
TEST(Filter, DirectivesSelectLevelsPerTargetAndItsDescendants) {
    struct Case {
        std::string text;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"info", {{Level::Info, "a", true}, {Level::Debug, "a", false}, {Level::Error, "", true}}},
        {"WARN", {{Level::Warn, "x::y", true}, {Level::Info, "x::y", false}}},
        {"kavo_embedder_lib::proc_client=debug,warn",
         {{Level::Debug, "kavo_embedder_lib::proc_client", true},
          {Level::Debug, "kavo_embedder_lib::proc_client::inner", true},
          {Level::Debug, "kavo_embedder_lib::proc_clientele", false},  // a prefix that is not a module boundary
          {Level::Info, "kavo_embedder_lib", false},
          {Level::Warn, "kavo_embedderd::usage", true}}},
        // Most specific wins whatever the order; a target alone means every level.
        {"a::b=error,a=trace", {{Level::Warn, "a::b::c", false}, {Level::Trace, "a::x", true}}},
        {"a", {{Level::Trace, "a", true}, {Level::Error, "b", false}}},
        // The later directive for the same target replaces the earlier one.
        {"info,error", {{Level::Warn, "z", false}, {Level::Error, "z", true}}},
        {"a=debug,a=off", {{Level::Error, "a", false}}},
        {"off", {{Level::Error, "a", false}}},
        {" 3 , a=5 ,", {{Level::Info, "b", true}, {Level::Debug, "b", false}, {Level::Trace, "a", true}}},
        // A span selector parses but selects nothing here.
        {"warn,a[span]=trace", {{Level::Debug, "a", false}, {Level::Warn, "a", true}}},
    };
    for (const Case& c : cases) {
        const auto filter = Filter::parse(c.text);
        // Ends the test on a text that does not parse, because the filter is dereferenced next.
        ASSERT_TRUE(filter.has_value()) << c.text;
        expect_probes(*filter, c.text, c.probes);
    }
}

// One bad directive rejects the whole text: "info,a=x" fails although "info" alone is valid.
TEST(Filter, UnparsableDirectivesAreRejected) {
    for (const char* text : {"a=loud", "=info", "a b=info", "a.b=info", "a=", "a[span=info", "info,a=x"}) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << text;
    }
}

TEST(Filter, EnvironmentValueFallsBackToInfo) {
    using kavo::log_setup::filter_from_env;
    // Unset, empty, blank, an unknown level name and bytes that are not UTF-8 must all end up at
    // the same default.
    const std::vector<std::optional<std::string_view>> fallbacks = {std::nullopt, "", "  ", "nonsense=level",
                                                                    "a=\xff\xfe"};
    for (const auto& value : fallbacks) {
        const Filter f = filter_from_env(value);
        // Info passing and Debug failing together pin the default to exactly "info".
        EXPECT_TRUE(f.enabled(Level::Info, "anything")) << value.value_or("(unset)");
        EXPECT_FALSE(f.enabled(Level::Debug, "anything")) << value.value_or("(unset)");
    }
    EXPECT_TRUE(filter_from_env("debug").enabled(Level::Debug, "x"));
    EXPECT_FALSE(filter_from_env("error").enabled(Level::Warn, "x"));
}

TEST(Filter, CeilingWarningNamesTheDirectivesAboveTheBuildCeiling) {
    using kavo::log_setup::ceiling_warning;
    // Both directives above Warn are named, one with its target and one for all targets.
    const std::string warning = ceiling_warning(*Filter::parse("warn,a::b=debug,info"), Level::Warn);
    EXPECT_NE(warning.find("`a::b=debug` would enable the DEBUG level for a::b"), std::string::npos) << warning;
    EXPECT_NE(warning.find("`info` would enable the INFO level for all targets"), std::string::npos) << warning;
    EXPECT_EQ(warning.back(), '\n');
    // Levels at or below the ceiling give an empty string, so a caller can test for emptiness.
    EXPECT_EQ(ceiling_warning(*Filter::parse("warn,a=error,b=off"), Level::Warn), "");
    EXPECT_EQ(ceiling_warning(Filter::info(), Level::Info), "");
}

}  // namespace
}  // namespace kavo::log
