#pragma once
// Console output in the standard full format:
//   2026-12-14T12:00:00.000123Z  WARN kavo_embedder_lib::proc_client: message count=3 path="a b"
// RFC 3339 UTC timestamp with microseconds, the level right-aligned in five columns,
// the target and ": ", the message, then the other fields as name=value (strings quoted).
#include <chrono>
#include <mutex>
#include <string>

#include "log/log.hpp"
#include "log/pipeline.hpp"

namespace kavo::log {

std::string format_console_line(const Event& event, std::chrono::system_clock::time_point time, bool colour);

// Writes the events whose level lies in [lowest, highest] to one file descriptor,
// one whole line per write, serialised by a lock per stream.
class ConsoleLayer final : public Layer {
public:
    ConsoleLayer(int fd, Level lowest, Level highest, bool colour);
    void on_event(const Event& event) noexcept override;

private:
    const int fd_;
    const Level lowest_;
    const Level highest_;
    const bool colour_;
    std::mutex& stream_lock_;
};

// Writes all of `data` to `fd`, retrying on interruption; errors are dropped.
void write_fully(int fd, std::string_view data) noexcept;

}  // namespace kavo::log
