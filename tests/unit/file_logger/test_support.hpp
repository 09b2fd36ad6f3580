#pragma once
// Helpers shared by the file-logger tests: a scratch directory and a clock the test sets.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "file_logger/clock.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kavo::file_logger::logtest {

using kavo_test::read_file;
using kavo_test::TempDir;

// Wall time is set by the test. Steady time is real, but a test can hold the
// writer inside steady_now() to keep it from taking anything off the queue.
class TestClock final : public Clock {
public:
    explicit TestClock(std::int64_t unix_secs) : wall_(std::chrono::seconds(unix_secs)) {}

    void set_wall(std::int64_t unix_secs) {
        std::lock_guard lock(mutex_);
        wall_ = std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
    }
    std::chrono::system_clock::time_point wall_now() override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady_now() override {
        std::unique_lock lock(mutex_);
        gate_cv_.wait(lock, [&] { return !gate_closed_; });
        return std::chrono::steady_clock::now();
    }
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_closed_ = true;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_closed_ = false;
        }
        gate_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable gate_cv_;
    bool gate_closed_ = false;
    std::chrono::system_clock::time_point wall_;
};

// 2026-12-14 12:00:00 UTC
inline constexpr std::int64_t DEC14 = 1797249600;

}  // namespace kavo::file_logger::logtest
