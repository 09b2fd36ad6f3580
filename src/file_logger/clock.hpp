#pragma once
// Time sources of the file logger, injectable so tests can set the date and the
// rate limiter's seconds without waiting.
#include <chrono>
#include <cstdint>
#include <memory>

namespace kavo::file_logger {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time: the day file's date and the rate limiter's seconds.
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    // Monotonic time: the writer's quiet-time deadline.
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
};

std::shared_ptr<Clock> system_clock();

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept;

}  // namespace kavo::file_logger
