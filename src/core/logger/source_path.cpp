/*
 * Builds the path of a log file from a dotted source name and a time. record_path joins the log
 * directory, the subdirectory made by source_directory and the file name made by day_file_name; a
 * refused name ends it before any path is built.
 */
#include "core/logger/source_path.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kavolib_core::logger {

// "a.b" becomes "a/b". An empty name and a leading, trailing or doubled dot each leave an empty
// part, which is refused.
std::expected<std::string, LoggerError> source_directory(std::string_view src) {
    std::string dir;
    dir.reserve(src.size());
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = src.find('.', start);
        const std::string_view part = src.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A NUL would cut the path short in the system call, so it is refused with the separators.
        if (part.empty() || part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
            return std::unexpected(LoggerError(InvalidSrc{std::string(src)}));
        ++parts;
        if (!dir.empty()) dir += '/';
        dir += part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Checked after the loop, so the error carries the full number of parts.
    if (parts > kMaxSourceParts) return std::unexpected(LoggerError(SrcTooDeep{std::string(src), parts}));
    return dir;
}

std::string day_file_name(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_mon counts from 0. 5 March in UTC gives "03-05.log"; without a year, the name recurs
    // annually.
    return fmt::format("{:02}-{:02}.log", tm.tm_mon + 1, tm.tm_mday);
}

std::expected<std::string, LoggerError> record_path(const std::filesystem::path& log_dir, std::string_view src,
                                                    std::chrono::system_clock::time_point now) {
    auto dir = source_directory(src);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::string path = log_dir.native();
    if (path.empty() || path.back() != '/') path += '/';
    path += *dir;
    path += '/';
    path += day_file_name(now);
    return path;
}

std::string rotated_path(std::string_view path, std::uint32_t n) { return fmt::format("{}.{}", path, n); }

}  // namespace kavolib_core::logger
