// --help is printed from settings_help(): it must name every variable the
// daemon reads, and only those, or the help and the daemon drift apart.
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kavo_embedderd/config/settings.hpp"

namespace cfg = kavo::embedderd::config;

namespace {

// The names read_settings asks for when every variable is unset, and when
// every variable is set (a set value can lead to other variables, an unset
// one to fallbacks).
std::set<std::string> variables_read() {
    std::set<std::string> asked;
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"1"}}) {
        cfg::read_settings(
            [&](const char* name) {
                asked.insert(name);
                return value;
            },
            1 << 20);
    }
    return asked;
}

}  // namespace

TEST(SettingsHelp, NamesEveryVariableTheDaemonReadsOnce) {
    std::set<std::string> listed;
    for (const auto& s : cfg::settings_help()) {
        EXPECT_TRUE(listed.insert(s.name).second) << s.name << " is listed twice";
        EXPECT_FALSE(s.meaning.empty()) << s.name;
        EXPECT_FALSE(s.fallback.empty()) << s.name;
    }
    EXPECT_EQ(listed, variables_read());
}

TEST(SettingsHelp, TextShowsEachVariableWithItsDefault) {
    const std::string text = cfg::settings_help_text();
    for (const auto& s : cfg::settings_help()) {
        EXPECT_NE(text.find("  " + s.name + "\n"), std::string::npos) << s.name;
        EXPECT_NE(text.find("default: " + s.fallback + "\n"), std::string::npos) << s.name;
    }
    // Defaults come from the values read_settings falls back to.
    EXPECT_NE(text.find("  KAVO_EMBEDDERD_PORT\n      TCP port (0 lets the system choose)\n      default: 8092\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("default: 33554432\n"), std::string::npos) << text;
}
