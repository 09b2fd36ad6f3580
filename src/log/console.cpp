/*
 * Turns log events into text lines and writes them to a file descriptor. ConsoleLayer::on_event
 * drops events outside its level range, has format_console_line build the complete line, then
 * passes it to write_fully while holding a mutex. The mutex is picked by descriptor number, so
 * layers on the same descriptor take turns. Failures while building or writing a line do not reach
 * the producer.
 */
#include "log/console.hpp"

#include <unistd.h>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/debug_quote.hpp"

namespace kavo::log {
namespace {

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    long frac = static_cast<long>(micros % 1'000'000);
    // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
    // Borrowing a second keeps the fraction within 0 to 999999: for -1 microsecond, secs 0 and
    // frac -1 become -1 and 999999.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Strings are shown quoted and escaped, so a field can never break the line.
void append_quoted(std::string& out, std::string_view s) { kavo::append_debug_quoted(out, s); }

// The mutexes are function statics, so each layer stores a reference to a process-wide object.
// Descriptors other than stdout and stderr share the third one.
std::mutex& lock_for(int fd) {
    static std::mutex stdout_lock;
    static std::mutex stderr_lock;
    static std::mutex other_lock;
    if (fd == STDOUT_FILENO) return stdout_lock;
    if (fd == STDERR_FILENO) return stderr_lock;
    return other_lock;
}

}  // namespace

std::string format_console_line(const Event& event, std::chrono::system_clock::time_point time, bool colour) {
    std::string out;
    out.reserve(128);
    if (colour) out += DIM;
    append_timestamp(out, time);
    if (colour) out += RESET;
    out += ' ';
    if (colour) out += level_colour(event.level);
    // Colour codes are appended separately and do not count toward the width, so INFO gets one
    // leading space either way.
    fmt::format_to(std::back_inserter(out), "{:>5}", level_name(event.level));
    if (colour) out += RESET;
    out += ' ';
    if (colour) out += DIM;
    out += event.display_target;
    out += ':';
    if (colour) out += RESET;
    out += ' ';

    bool first = true;
    for (const Field& f : event.fields) {
        if (!first) out += ' ';
        first = false;
        if (f.name == MESSAGE_FIELD) {
            out += f.value;
            continue;
        }
        if (colour) out += ITALIC;
        out += f.name;
        if (colour) out += RESET;
        if (colour) out += DIM;
        out += '=';
        if (colour) out += RESET;
        if (f.is_string)
            append_quoted(out, f.value);
        else
            out += f.value;
    }
    out += '\n';
    return out;
}

void write_fully(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write may be partial: if 60 of 100 bytes go out, the loop goes on with the other 40. A
        // return of 0 ends it too, since retrying might never finish.
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

ConsoleLayer::ConsoleLayer(int fd, Level lowest, Level highest, bool colour)
    : fd_(fd), lowest_(lowest), highest_(highest), colour_(colour), stream_lock_(lock_for(fd)) {}

void ConsoleLayer::on_event(const Event& event) noexcept {
    if (event.level < lowest_ || event.level > highest_) return;
    try {
        // Formatting comes before the lock so other threads wait only for the write; lines may
        // therefore appear slightly out of time order.
        const std::string line = format_console_line(event, std::chrono::system_clock::now(), colour_);
        std::lock_guard lock(stream_lock_);
        write_fully(fd_, line);
    } catch (...) {
        // A console line that cannot be built is dropped; the producer is never told.
    }
}

}  // namespace kavo::log
