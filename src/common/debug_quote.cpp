/*
 * Escapes text byte by byte onto the end of the caller's string, leaving what it already holds in
 * place.
 */
#include "common/debug_quote.hpp"

#include <iterator>

#include <fmt/format.h>

namespace kavo {

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    // Unsigned, since as negative chars UTF-8 bytes would pass the `< 0x20` test and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace kavo
