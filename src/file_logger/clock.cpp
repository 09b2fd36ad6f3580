/*
 * Provides one shared system clock and converts wall time to whole seconds.
 */
#include "file_logger/clock.hpp"

namespace kavo::file_logger {

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Cast to unsigned, a negative count would become a huge number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace kavo::file_logger
