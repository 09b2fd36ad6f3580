/*
 * Appends a complete HTTP/1.1 answer head to the caller's string, so whatever the string already
 * holds stays in front of it.
 */
#include "http/h1_response_head.hpp"

#include <charconv>

#include "http/cors.hpp"
#include "http/respond.hpp"

namespace kavo::http {
namespace {

void append_number(std::string& out, std::size_t v) {
    // A 64-bit value has at most 20 decimal digits, so 24 bytes are enough and the conversion
    // result needs no check.
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, res.ptr);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ", 2);
    out.append(value);
    out.append("\r\n", 2);
}

}  // namespace

void append_h1_head(std::string& out, const Response& r, bool with_length, std::size_t content_length,
                    ConnectionHeader connection) {
    // A status outside 100 to 999 goes out as 500, which keeps the code at three digits: 0 and
    // 1000 both become 500.
    const unsigned status = (r.status >= 100 && r.status <= 999) ? r.status : 500;
    out.append("HTTP/1.1 ", 9);
    append_number(out, status);
    out.push_back(' ');
    out.append(reason_phrase(status));
    out.append("\r\n", 2);
    if (!r.content_type.empty()) append_field(out, "Content-Type", r.content_type);
    if (with_length) {
        out.append("Content-Length: ", 16);
        append_number(out, content_length);
        out.append("\r\n", 2);
    }
    for (const auto& [name, value] : r.headers) append_field(out, name, value);
    append_field(out, cors::ALLOW_ORIGIN_NAME, cors::ALLOW_ORIGIN_VALUE);
    if (connection == ConnectionHeader::Close) out.append("Connection: close\r\n", 19);
    if (connection == ConnectionHeader::KeepAlive) out.append("Connection: keep-alive\r\n", 24);
    // The empty line ends the header block, so every field has to be appended before it.
    out.append("\r\n", 2);
}

}  // namespace kavo::http
