/*
 * Writes a log record as a single tab-separated line. format_line lays out the fields in order and
 * leaves tags and message to helpers that drop or replace the characters which would split a
 * column or the line.
 */
#include "file_logger/line_format.hpp"

#include <cctype>

#include <fmt/format.h>

namespace kavo::file_logger {
namespace {

bool is_tag_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ',';
}

// The tags "a b" and "c,d" come out as "ab,cd": commas inside a tag go, so those left separate
// tags.
void append_tags(std::string& out, std::span<const std::string> tags) {
    if (tags.empty()) {
        out += '-';
        return;
    }
    bool first = true;
    for (const std::string& tag : tags) {
        if (!first) out += ',';
        first = false;
        for (char c : tag)
            if (!is_tag_space(c)) out += c;
    }
}

}  // namespace

// start is the first byte not yet copied; ordinary text is appended in whole runs between replaced
// characters.
void append_escaped_message(std::string& out, std::string_view message) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c != '\t' && c != '\r' && c != '\n') continue;
        out.append(message.substr(start, i - start));
        if (c == '\t') {
            out += ' ';
        } else {
            out += "[BR]";
            // Skipping the LF makes CRLF one break: "a\r\nb" gives "a[BR]b", while "\n\r" gives
            // two.
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
        }
        start = i + 1;
    }
    out.append(message.substr(start));
}

std::string format_line(std::uint32_t time, std::uint8_t level, std::span<const std::string> tags,
                        std::string_view message) {
    std::string line;
    line.reserve(message.size() + 32);
    fmt::format_to(std::back_inserter(line), "{}\t0\t{}\t", time, level);
    append_tags(line, tags);
    line += '\t';
    append_escaped_message(line, message);
    line += '\n';
    return line;
}

}  // namespace kavo::file_logger
