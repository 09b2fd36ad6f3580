#pragma once
// Settings of the rotating file logger.
#include <cstdint>
#include <filesystem>

namespace kavo::file_logger {

struct LoggerConfig {
    std::filesystem::path log_dir;              // root of every log file
    bool rate_limit_enabled = true;             // run each record through the per-source limiter
    std::uint32_t rate_limit_per_sec = 100;     // tokens added to a bucket per elapsed second
    std::size_t queue_capacity = 100'000;       // records the queue holds
    std::uint64_t flush_interval_ms = 100;      // quiet time before the writer flushes (0 counts as 1)
    std::size_t buffer_size = 262'144;          // write buffer of each open file, bytes
    std::size_t max_open_files = 128;           // most files the writer keeps open
    std::uint64_t max_file_size = 268'435'456;  // size at which a file is rotated
    std::uint32_t max_rotated_files = 8;        // generations kept (0: the file is closed, never renamed)
    std::size_t rate_limit_max_sources = 4096;
    std::uint32_t rate_limit_burst = 200;
    std::uint32_t rate_limit_strike_secs = 3;
    std::uint32_t rate_limit_block_secs = 30;
    bool fsync = false;  // sync files to disk after the final flush
};

// What a producer does when the queue is full.
enum class OverflowPolicy : std::uint8_t {
    Block,  // wait for room
    Drop,   // discard the new record
};

// Longest message the logger accepts, in bytes.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 2048;

}  // namespace kavo::file_logger
