/*
 * Turns a source name and a time into the path of the file that takes the record. Both public path
 * builders share append_source_directory, so a source is checked the same way in each. On an error
 * they return before the partly filled string can be used.
 */
#include "file_logger/source_path.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace kavo::file_logger {

namespace {

// Checks `src` and appends its directory levels to `out` ("a.b" -> "a/b").
kavo::Result<void, LoggerError> append_source_directory(std::string& out, std::string_view src) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = src.find('.', start);
        // For "a.b" the first round yields "a" and sets start to 2, and the second finds no dot
        // and takes the rest. An empty source or a trailing dot yields an empty part. Since dots
        // always split, no level can be "." or "..".
        const std::string_view part = src.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A NUL would cut the path short in the system call, so it is refused with the separators.
        if (part.empty() || part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
            return std::unexpected(LoggerError(InvalidSrc{std::string(src)}));
        // Stops at the first part over the limit, so both "a.b.c.d" and "a.b.c.d.e" report 4.
        if (++parts > MAX_SOURCE_PARTS) return std::unexpected(LoggerError(SrcTooDeep{std::string(src), parts}));
        if (parts > 1) out += '/';
        out += part;
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

}  // namespace

kavo::Result<std::string, LoggerError> source_directory(std::string_view src) {
    std::string dir;
    dir.reserve(src.size());
    if (auto ok = append_source_directory(dir, src); !ok) return std::unexpected(std::move(ok.error()));
    return dir;
}

std::string day_file_name(std::chrono::system_clock::time_point now) {
    // Producers ask for every record; the calendar is worked out once per day and thread.
    thread_local std::int64_t cached_day = std::numeric_limits<std::int64_t>::min();
    thread_local std::string cached_name;
    // Whole days since the Unix epoch, so the name changes at midnight UTC.
    const auto day = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
    if (day == cached_day) return cached_name;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_mon counts from 0: December is 11 and prints as 12.
    cached_name = fmt::format("{:02}-{:02}.log", tm.tm_mon + 1, tm.tm_mday);
    // Set after the name, so that an exception while formatting cannot mark an old name as
    // today's.
    cached_day = day;
    return cached_name;
}

kavo::Result<std::string, LoggerError> record_path(const std::filesystem::path& log_dir, std::string_view src,
                                                   std::chrono::system_clock::time_point now) {
    const std::string& root = log_dir.native();
    std::string path;
    // The two added slashes and the nine characters of the day file name need 11, so the path
    // grows without another allocation.
    path.reserve(root.size() + src.size() + 12);
    path += root;
    // A log_dir that already ends in '/' gets no second one: "logs" and "logs/" both lead to
    // "logs/a/b/12-14.log" for "a.b".
    if (path.empty() || path.back() != '/') path += '/';
    if (auto ok = append_source_directory(path, src); !ok) return std::unexpected(std::move(ok.error()));
    path += '/';
    path += day_file_name(now);
    return path;
}

std::string rotated_path(std::string_view path, std::uint32_t n) { return fmt::format("{}.{}", path, n); }

}  // namespace kavo::file_logger
