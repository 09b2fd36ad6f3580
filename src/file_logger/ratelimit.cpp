/*
 * Decides per source whether a record may pass, using a table of token buckets under one mutex.
 * check() finds or creates the bucket, applies a running block, refills by elapsed seconds and
 * then takes a token or refuses. Time comes in as an argument, so the caller's clock drives
 * refill, blocks and eviction.
 */
#include "file_logger/ratelimit.hpp"

#include <algorithm>
#include <limits>

namespace kavo::file_logger {

RateLimitSettings RateLimitSettings::from(const LoggerConfig& config) noexcept {
    return RateLimitSettings{
        .per_sec = static_cast<double>(config.rate_limit_per_sec),
        .burst = config.rate_limit_burst,
        .strike_secs = config.rate_limit_strike_secs,
        .block_secs = config.rate_limit_block_secs,
        .max_sources = config.rate_limit_max_sources,
    };
}

RateDecision RateLimiter::check(std::string_view src, std::uint64_t now) {
    const double burst = settings_.burst;
    kavo::MutexLock lock(mutex_);

    // Hash and std::equal_to<> are transparent, so a known source is found without building a
    // std::string.
    auto it = buckets_.find(src);
    if (it == buckets_.end()) {
        // Making room before the insert keeps the table within max_sources. The empty check
        // matters for a limit of 0, where one bucket is still kept.
        if (buckets_.size() >= settings_.max_sources && !buckets_.empty()) evict_longest_unseen();
        Bucket fresh;
        fresh.tokens = burst;
        fresh.last_refill = now;
        fresh.last_seen = now;
        it = buckets_.emplace(std::string(src), fresh).first;
    }
    Bucket& b = it->second;
    b.last_seen = now;

    // With blocked_until at 42, a record at 41 is refused with a wait of 1, and one at 42 gets
    // through to the reset below.
    if (b.blocked_until > now) return {false, b.blocked_until - now};

    if (b.blocked_until != 0) {
        // The block has run out: start over with a full bucket.
        b = Bucket{.tokens = burst, .last_refill = now, .last_seen = now};
    } else if (now > b.last_refill) {
        // At 100 per second and a burst of 200, 50 tokens become 150 after one second and 200, not
        // 250, after two. The guard above keeps the unsigned difference from wrapping when the
        // clock steps back.
        b.tokens = std::min(b.tokens + settings_.per_sec * static_cast<double>(now - b.last_refill), burst);
        b.last_refill = now;
    }

    if (b.tokens >= 1) {
        b.tokens -= 1;
        b.striking = false;
        return {true, 0};
    }

    if (!b.striking) {
        b.striking = true;
        b.strike_start = now;
    }
    const std::uint64_t run = now >= b.strike_start ? now - b.strike_start : 0;
    if (run + 1 < settings_.strike_secs) return {false, 1};

    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the maximum; a wrapped value would lie in the past and end the block at
    // once.
    b.blocked_until = now > max - settings_.block_secs ? max : now + settings_.block_secs;
    b.tokens = 0;
    b.striking = false;
    return {false, b.blocked_until - now};
}

// Scans the whole table, which must not be empty because erasing end() is undefined. An evicted
// source that comes back starts with a full bucket.
void RateLimiter::evict_longest_unseen() {
    auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
    });
    buckets_.erase(oldest);
}

std::size_t RateLimiter::tracked_sources() const {
    kavo::MutexLock lock(mutex_);
    return buckets_.size();
}

bool RateLimiter::tracks(std::string_view src) const {
    kavo::MutexLock lock(mutex_);
    return buckets_.find(src) != buckets_.end();
}

}  // namespace kavo::file_logger
