#pragma once
// Per-source token bucket that keeps one runaway source from flooding the log
// files: a burst allowance, a steady refill, and a temporary block for sources
// that keep being refused for a whole strike window.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/thread_annotations.hpp"
#include "file_logger/config.hpp"

namespace kavo::file_logger {

struct RateLimitSettings {
    double per_sec = 100;
    std::uint32_t burst = 200;
    std::uint32_t strike_secs = 3;
    std::uint32_t block_secs = 30;
    std::size_t max_sources = 4096;

    static RateLimitSettings from(const LoggerConfig& config) noexcept;
};

struct Bucket {
    double tokens = 0;
    std::uint64_t last_refill = 0;
    std::uint64_t last_seen = 0;
    bool striking = false;
    std::uint64_t strike_start = 0;
    std::uint64_t blocked_until = 0;  // 0: not blocked
};

struct RateDecision {
    bool accepted;
    std::uint64_t retry_after_secs;  // meaningful when refused
};

class RateLimiter {
public:
    explicit RateLimiter(const RateLimitSettings& settings) : settings_(settings) {}

    // Accept or refuse one record of `src` at `now` (Unix seconds).
    RateDecision check(std::string_view src, std::uint64_t now);

    std::size_t tracked_sources() const;
    bool tracks(std::string_view src) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, Bucket, Hash, std::equal_to<>>;

    void evict_longest_unseen() KAVO_REQUIRES(mutex_);

    const RateLimitSettings settings_;
    mutable kavo::Mutex mutex_;
    Table buckets_ KAVO_GUARDED_BY(mutex_);
};

}  // namespace kavo::file_logger
