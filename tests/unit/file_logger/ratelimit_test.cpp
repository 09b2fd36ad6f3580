#include "file_logger/ratelimit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavo::file_logger {
namespace {

int accepted_of(RateLimiter& limiter, std::string_view src, std::uint64_t now, int attempts) {
    int accepted = 0;
    for (int i = 0; i < attempts; ++i) accepted += limiter.check(src, now).accepted ? 1 : 0;
    return accepted;
}

TEST(RateLimiter, BurstThenRefillPerSecondWithoutEverBlocking) {
    RateLimiter limiter({.per_sec = 100, .burst = 200, .strike_secs = 3, .block_secs = 30, .max_sources = 16});
    const std::uint64_t t0 = 1'000'000;
    EXPECT_EQ(accepted_of(limiter, "a", t0, 1000), 200);  // the 201st in the same second is refused
    for (std::uint64_t s = 1; s <= 5; ++s) {
        EXPECT_EQ(accepted_of(limiter, "a", t0 + s, 1000), 100) << "second " << s;
    }
    // Another source has its own bucket.
    EXPECT_EQ(accepted_of(limiter, "b", t0 + 5, 250), 200);
}

TEST(RateLimiter, ZeroRefillStrikesBlocksAndRecoversWithFullBurst) {
    RateLimiter limiter({.per_sec = 0, .burst = 3, .strike_secs = 3, .block_secs = 30, .max_sources = 16});
    const std::uint64_t t0 = 500;
    EXPECT_EQ(accepted_of(limiter, "s", t0, 3), 3);

    // A run of refusals: seconds 0 and 1 of the run only refuse, the third second blocks.
    RateDecision d = limiter.check("s", t0);
    EXPECT_FALSE(d.accepted);
    EXPECT_EQ(d.retry_after_secs, 1u);
    EXPECT_FALSE(limiter.check("s", t0 + 1).accepted);
    d = limiter.check("s", t0 + 2);
    EXPECT_FALSE(d.accepted);
    EXPECT_EQ(d.retry_after_secs, 30u);

    // Blocked until t0 + 32: refused even though nothing else changes.
    d = limiter.check("s", t0 + 31);
    EXPECT_FALSE(d.accepted);
    EXPECT_EQ(d.retry_after_secs, 1u);

    // 30 seconds after the block began the bucket starts over full.
    EXPECT_EQ(accepted_of(limiter, "s", t0 + 32, 5), 3);
}

TEST(RateLimiter, AcceptedRecordEndsARunOfRefusals) {
    RateLimiter limiter({.per_sec = 1, .burst = 1, .strike_secs = 2, .block_secs = 30, .max_sources = 16});
    EXPECT_TRUE(limiter.check("s", 10).accepted);
    EXPECT_FALSE(limiter.check("s", 10).accepted);  // run starts at 10
    EXPECT_TRUE(limiter.check("s", 11).accepted);   // refill; the run is over
    // A new run starting at 11 blocks only once it reaches its second second.
    EXPECT_FALSE(limiter.check("s", 11).accepted);
    EXPECT_EQ(limiter.check("s", 11).retry_after_secs, 1u);
    EXPECT_TRUE(limiter.check("s", 12).accepted);
}

TEST(RateLimiter, NewSourceAtTheLimitEvictsTheOneSeenLongestAgo) {
    RateLimiter limiter({.per_sec = 0, .burst = 1, .strike_secs = 100, .block_secs = 1, .max_sources = 3});
    EXPECT_TRUE(limiter.check("old", 100).accepted);
    EXPECT_TRUE(limiter.check("mid", 101).accepted);
    EXPECT_TRUE(limiter.check("new", 102).accepted);
    EXPECT_FALSE(limiter.check("old", 103).accepted);  // seen again: "mid" is now the stalest

    EXPECT_TRUE(limiter.check("fourth", 104).accepted);
    EXPECT_EQ(limiter.tracked_sources(), 3u);
    EXPECT_FALSE(limiter.tracks("mid"));
    EXPECT_TRUE(limiter.tracks("old"));

    // An evicted source comes back with a fresh burst.
    EXPECT_TRUE(limiter.check("mid", 105).accepted);
    EXPECT_FALSE(limiter.tracks("new"));
}

TEST(RateLimiter, ClockGoingBackNeitherRefillsNorBlocksEarly) {
    RateLimiter limiter({.per_sec = 10, .burst = 1, .strike_secs = 2, .block_secs = 30, .max_sources = 4});
    EXPECT_TRUE(limiter.check("s", 100).accepted);
    EXPECT_FALSE(limiter.check("s", 100).accepted);  // run starts at 100
    EXPECT_FALSE(limiter.check("s", 90).accepted);   // earlier time: no refill, run length counts as 0
    EXPECT_EQ(limiter.check("s", 90).retry_after_secs, 1u);
}

}  // namespace
}  // namespace kavo::file_logger
