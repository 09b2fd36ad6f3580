#pragma once
// Where a source's records go: the source splits at '.' into one to three parts,
// each a directory level under the log directory, and the day's file is MM-DD.log
// (UTC). Nothing a source contains can lead outside the log directory.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "file_logger/errors.hpp"

namespace kavo::file_logger {

inline constexpr std::size_t MAX_SOURCE_PARTS = 3;

// The source's directory relative to the log directory, e.g. "a/b" for "a.b".
// Refuses empty parts, '/', '\\' or NUL in a part, and more than three parts.
kavo::Result<std::string, LoggerError> source_directory(std::string_view src);

// "12-14.log" for a time on 14 December, UTC.
std::string day_file_name(std::chrono::system_clock::time_point now);

// log_dir / source directory / day file.
kavo::Result<std::string, LoggerError> record_path(const std::filesystem::path& log_dir, std::string_view src,
                                                   std::chrono::system_clock::time_point now);

// "<path>.<n>": generation n of a rotated file.
std::string rotated_path(std::string_view path, std::uint32_t n);

}  // namespace kavo::file_logger
