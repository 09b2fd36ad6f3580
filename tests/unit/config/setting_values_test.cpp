// The rules for the settings' values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavo_embedderd/config/config.hpp"

namespace cfg = kavo::embedderd::config;

// The second argument is the largest value allowed and is itself included: 256 passes, 257 does
// not. Blanks are refused, so trimming is up to the caller.
TEST(SettingValues, OnlyPositiveDecimalIntegersWithinRangeCount) {
    EXPECT_EQ(cfg::parse_positive("4", 256), 4u);
    EXPECT_EQ(cfg::parse_positive("256", 256), 256u);
    for (std::string bad : {"", "0", "-1", "257", "4x", " 4", "1e3"})
        EXPECT_FALSE(cfg::parse_positive(bad, 256)) << bad;
}

// Unlike parse_positive, a thread count may be 0, so callers must tell a count of 0 from a refused
// value. The upper end, 256, is included.
TEST(SettingValues, ThreadCountAndSwitchValues) {
    EXPECT_EQ(cfg::parse_thread_count("0"), 0);
    EXPECT_EQ(cfg::parse_thread_count("2"), 2);
    EXPECT_EQ(cfg::parse_thread_count("256"), 256);
    for (std::string bad : {"", "-1", "257", "00x", " 2"}) EXPECT_FALSE(cfg::parse_thread_count(bad)) << bad;
    EXPECT_EQ(cfg::parse_switch("1"), true);
    EXPECT_EQ(cfg::parse_switch("0"), false);
    for (std::string bad : {"", "yes", "true", "2", " 1"}) EXPECT_FALSE(cfg::parse_switch(bad)) << bad;
}

// Unset and empty differ: unset falls back to HOME, then to a relative path, while "" or "off"
// gives no directory at all, even with HOME set. An empty HOME counts as missing.
TEST(SettingValues, ModelCacheDirectoryValues) {
    EXPECT_EQ(cfg::cache_dir_setting(std::nullopt, "/home/k"), "/home/k/kavo/var/embedder/model-cache");
    EXPECT_EQ(cfg::cache_dir_setting(std::nullopt, std::nullopt), "./model-cache");
    EXPECT_EQ(cfg::cache_dir_setting(std::nullopt, ""), "./model-cache");
    EXPECT_EQ(cfg::cache_dir_setting("/var/cache/kavo", "/home/k"), "/var/cache/kavo");
    EXPECT_EQ(cfg::cache_dir_setting("off", "/home/k"), std::nullopt);
    EXPECT_EQ(cfg::cache_dir_setting("", "/home/k"), std::nullopt);
}
