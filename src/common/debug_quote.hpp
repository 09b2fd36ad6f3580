#pragma once
// A text shown for diagnostics: double-quoted, with quotes, backslashes and
// control characters escaped, so it can never break a log line or a message.
#include <string>
#include <string_view>

namespace kavo {

void append_debug_quoted(std::string& out, std::string_view s);

inline std::string debug_quoted(std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
}

}  // namespace kavo
