#pragma once
// One record as one line of a log file:
//   time \t 0 \t level-code \t tags \t message \n
// Tags lose white space and commas and are joined with ","; no tags is "-".
// In the message a tab becomes a space and every line break (CRLF, CR, LF) "[BR]".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavo::file_logger {

std::string format_line(std::uint32_t time, std::uint8_t level, std::span<const std::string> tags,
                        std::string_view message);

// Append `message` with tabs and line breaks replaced.
void append_escaped_message(std::string& out, std::string_view message);

}  // namespace kavo::file_logger
