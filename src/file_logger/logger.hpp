#pragma once
// The rotating file logger: producers format a record into one line on their own
// thread and queue it; the writer thread "kavo-logger" owns every file. Refused
// records (too long, bad source, over the rate, queue full, shut down) are dropped
// and counted, never retried, never reported to the producer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "file_logger/channel.hpp"
#include "file_logger/clock.hpp"
#include "file_logger/config.hpp"
#include "file_logger/errors.hpp"
#include "file_logger/ratelimit.hpp"
#include "file_logger/writer.hpp"

namespace kavo::file_logger {

using LoggerStatus = kavo::Result<void, LoggerError>;

// Something that can be stopped once, draining what it holds.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual LoggerStatus shutdown() = 0;
};

// Records dropped so far, by reason. Each refusal counts exactly once.
struct DropCounts {
    std::uint64_t full_low = 0;   // queue full, level code 0
    std::uint64_t full_info = 0;  // queue full, level code 10
    std::uint64_t other = 0;      // queue full (other codes), closed, shut down, no sender, bad source
    std::uint64_t rate_limited = 0;
    std::uint64_t too_large = 0;
};

// Hooks for tests; production uses the defaults.
struct LoggerOptions {
    std::shared_ptr<Clock> clock = system_clock();
    ErrorReporter report = report_to_stderr;
};

class Logger final : public LogSink {
public:
    // Creates the queue and starts the writer thread; touches no file or directory.
    // Fails only with Io when the thread cannot be started.
    static kavo::Result<std::shared_ptr<Logger>, LoggerError> with_overflow(LoggerConfig config, OverflowPolicy policy,
                                                                            LoggerOptions options = {});

    ~Logger() override;  // shuts down (draining) unless that already happened
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Queue one record. The error says why it was refused; callers may ignore it.
    LoggerStatus record(std::string_view src, std::uint32_t time, std::uint8_t level, std::span<const std::string> tags,
                        std::string_view message);

    // Ask the writer to flush every open file (does not wait).
    LoggerStatus flush();

    // Stop intake, drain the queue and join the writer. A second call fails with AlreadyShutdown.
    LoggerStatus shutdown() override;

    DropCounts dropped() const noexcept;
    const LoggerConfig& config() const noexcept { return config_; }

private:
    Logger(LoggerConfig config, OverflowPolicy policy, std::shared_ptr<Clock> clock);
    LoggerStatus refuse_other(LoggerError error);
    LoggerStatus send(WriterMsg&& msg, std::uint8_t level);

    const LoggerConfig config_;
    const OverflowPolicy policy_;
    const std::shared_ptr<Clock> clock_;
    RateLimiter limiter_;

    kavo::Mutex slot_mutex_;
    Sender sender_ KAVO_GUARDED_BY(slot_mutex_);  // emptied by shutdown
    std::thread writer_;
    std::atomic<bool> shut_down_{false};

    std::atomic<std::uint64_t> full_low_{0};
    std::atomic<std::uint64_t> full_info_{0};
    std::atomic<std::uint64_t> other_{0};
    std::atomic<std::uint64_t> rate_limited_{0};
    std::atomic<std::uint64_t> too_large_{0};
};

}  // namespace kavo::file_logger
