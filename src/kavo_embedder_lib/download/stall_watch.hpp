#pragma once
// Decides when a download has stopped making progress. It is fed the size of
// the temporary file at each poll, with the time of the poll; any change of
// size counts as progress. Time comes from the caller, so the rule can be
// checked without a real clock.
#include <chrono>
#include <cstdint>

namespace kavo::download {

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(std::chrono::milliseconds limit, Clock::time_point start) noexcept
        : limit_(limit), last_progress_(start) {}

    // Record the size seen at `now`; true once no byte has arrived for the
    // whole limit (the size unchanged since the last change, or since start).
    bool stalled(std::uint64_t size, Clock::time_point now) noexcept {
        if (size != last_size_) {
            last_size_ = size;
            last_progress_ = now;
            return false;
        }
        return now - last_progress_ >= limit_;
    }

    // How long the download has gone without a new byte, as of `now`.
    std::chrono::milliseconds idle_for(Clock::time_point now) const noexcept {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress_);
    }

private:
    std::chrono::milliseconds limit_;
    Clock::time_point last_progress_;
    std::uint64_t last_size_ = 0;  // a file that does not exist yet reads as 0
};

}  // namespace kavo::download
