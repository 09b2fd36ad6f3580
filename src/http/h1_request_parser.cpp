/*
 * Takes the callbacks of Beast's parser and lays the request out in H1RequestStorage. The target,
 * names and values go end to end into one arena string and are kept as offsets, because the arena
 * may move as it grows. bind_head turns the offsets into views once the head is complete; those
 * views hold only until the arena is next changed or cleared. Body bytes, chunked or not, go
 * through keep_body.
 */
#include "http/h1_request_parser.hpp"

#include <algorithm>

#include "http/respond.hpp"

namespace kavo::http {
namespace {

bool iequals(std::string_view a, std::string_view b) noexcept {
    // Setting bit 0x20 maps 'E' (0x45) to 'e' (0x65) and leaves digits and '-' as they are. Texts
    // of different length compare unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string_view sv(boost::beast::string_view s) noexcept { return {s.data(), s.size()}; }

}  // namespace

void H1RequestStorage::clear() noexcept {
    arena.clear();
    fields.clear();
    target_len = 0;
    body.clear();
    method = Method::Other;
    version = 11;
    expects_continue = false;
    body_refused = false;
}

void H1RequestStorage::bind_head(Request& req) const {
    req.method = method;
    req.target = std::string_view(arena.data(), target_len);
    // "/a?b=1" gives the path "/a"; without a '?' find returns npos and the path is the whole
    // target.
    req.path = req.target.substr(0, req.target.find('?'));
    req.headers.clear();
    req.headers.reserve(fields.size());
    for (const FieldSpan& f : fields) {
        req.headers.push_back(Header{std::string_view(arena.data() + f.name_at, f.name_len),
                                     std::string_view(arena.data() + f.value_at, f.value_len)});
    }
}

H1RequestParser::H1RequestParser(H1RequestStorage& storage, std::uint64_t max_body_bytes,
                                 std::uint32_t max_header_bytes)
    : storage_(storage) {
    body_limit(max_body_bytes);
    header_limit(max_header_bytes);
    // Lets one put() go on from the header into the body instead of stopping between them.
    eager(true);
}

void H1RequestParser::on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                                      error_code&) {
    storage_.method = method_from_text(sv(method));
    storage_.version = version;
    storage_.arena.assign(target.data(), target.size());
    storage_.target_len = static_cast<std::uint32_t>(target.size());
}

void H1RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = boost::beast::http::error::bad_method;  // never called for requests
}

void H1RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) {
    auto& a = storage_.arena;
    // Offsets are taken before the appends move the end. After the target "/a", a field Host with
    // value "x" gets name_at 2, name_len 4, value_at 6 and value_len 1.
    H1RequestStorage::FieldSpan span{static_cast<std::uint32_t>(a.size()), static_cast<std::uint32_t>(name.size()),
                                     static_cast<std::uint32_t>(a.size() + name.size()),
                                     static_cast<std::uint32_t>(value.size())};
    a.append(name.data(), name.size());
    a.append(value.data(), value.size());
    storage_.fields.push_back(span);
    if (iequals(sv(name), "expect") && iequals(sv(value), "100-continue")) storage_.expects_continue = true;
}

void H1RequestParser::on_header_impl(error_code&) {}

void H1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
    // The parser has already checked the length against the body limit.
    if (content_length) storage_.body.reserve_for(static_cast<std::size_t>(*content_length));
}

std::size_t H1RequestParser::on_body_impl(string_view body, error_code& ec) { return keep_body(body, ec); }

std::size_t H1RequestParser::keep_body(string_view body, error_code& ec) {
    if (!storage_.body.append(body.data(), body.size())) {
        // The error below is the one the parser also gives for a body over its limit; this flag
        // lets the connection tell the two apart, and it tests the flag first.
        storage_.body_refused = true;
        ec = boost::beast::http::error::body_limit;
        return 0;
    }
    return body.size();
}

void H1RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t H1RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return keep_body(body, ec);
}

void H1RequestParser::on_finish_impl(error_code&) {}

}  // namespace kavo::http
