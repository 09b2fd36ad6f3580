// The rules for the inference settings' environment values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavo_embedder_lib/ml/inference_settings.hpp"

TEST(InferenceSettings, OnlyPositiveDecimalIntegersWithinRangeCount) {
    using kavo_embedder_lib::ml::parse_positive;
    EXPECT_EQ(parse_positive("4", 256), 4u);
    // The limit itself is accepted and 257 is not.
    EXPECT_EQ(parse_positive("256", 256), 256u);
    // The whole string has to be digits: "4x" and "1e3" start with a valid number and still fail,
    // as does a leading space.
    for (std::string bad : {"", "0", "-1", "257", "4x", " 4", "1e3"}) EXPECT_FALSE(parse_positive(bad, 256)) << bad;
}

TEST(InferenceSettings, ThreadCountAndSwitchValues) {
    using kavo_embedder_lib::ml::parse_switch;
    using kavo_embedder_lib::ml::parse_thread_count;
    // Zero is a valid thread count, although parse_positive refuses it.
    EXPECT_EQ(parse_thread_count("0"), 0);
    EXPECT_EQ(parse_thread_count("2"), 2);
    EXPECT_EQ(parse_thread_count("256"), 256);
    for (std::string bad : {"", "-1", "257", "00x", " 2"}) EXPECT_FALSE(parse_thread_count(bad)) << bad;
    EXPECT_EQ(parse_switch("1"), true);
    EXPECT_EQ(parse_switch("0"), false);
    for (std::string bad : {"", "yes", "true", "2", " 1"}) EXPECT_FALSE(parse_switch(bad)) << bad;
}

TEST(InferenceSettings, ModelCacheDirectoryValues) {
    using kavo_embedder_lib::ml::cache_dir_setting;
    // The first argument is the setting and the second the home directory. A null setting picks
    // the default below the home directory, or a relative path when the home directory is null or
    // empty.
    EXPECT_EQ(cache_dir_setting(nullptr, "/home/k"), "/home/k/kavo/var/embedder/model-cache");
    EXPECT_EQ(cache_dir_setting(nullptr, nullptr), "./model-cache");
    EXPECT_EQ(cache_dir_setting(nullptr, ""), "./model-cache");
    EXPECT_EQ(cache_dir_setting("/var/cache/kavo", "/home/k"), "/var/cache/kavo");
    EXPECT_EQ(cache_dir_setting("off", "/home/k"), std::nullopt);
    // An empty setting is not the same as an unset one: it turns the cache off, as "off" does,
    // while null picks the default.
    EXPECT_EQ(cache_dir_setting("", "/home/k"), std::nullopt);
}
