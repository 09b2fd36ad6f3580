/*
 * Walks byte strings one sequence at a time to check, repair and trim them. Each loop relies on
 * the header's inspect(), where length 0 marks an ill-formed spot; the trimmers call decode() only
 * after that check, because decode() reads continuation bytes without looking at the bounds.
 */
#include "common/utf8.hpp"

#include <fmt/format.h>

namespace kavo::utf8 {

bool is_valid(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> first_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Sequence seq = inspect(s, i);
        if (seq.length != 0) {
            i += seq.length;
            continue;
        }
        // E2 82 at the end of s is incomplete, while E2 41 is invalid with 1 bad byte.
        if (seq.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.bad, i);
    }
    return std::nullopt;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Sequence seq = inspect(s, i);
        if (seq.length != 0) {
            out.append(s.substr(i, seq.length));
            i += seq.length;
        } else {
            append(out, REPLACEMENT_CHARACTER);
            // bad is at least 1 here, so the loop advances on any input.
            i += seq.bad;
        }
    }
    return out;
}

std::string_view trim_white_space_start(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = sequence_length(s, begin);
        std::size_t next = begin;
        if (n == 0 || !is_white_space(decode(s, next))) break;
        begin = next;
    }
    return s.substr(begin);
}

std::string_view trim_white_space_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t start = prev_start(s, end);
        std::size_t probe = start;
        // The sequence must end exactly at end. For 20 80, prev_start steps back to the space,
        // whose length 1 is not 2, so trimming stops.
        if (sequence_length(s, start) != end - start || !is_white_space(decode(s, probe))) break;
        end = start;
    }
    return s.substr(0, end);
}

}  // namespace kavo::utf8
