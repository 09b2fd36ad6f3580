#pragma once
// Incremental HTTP/1.1 request parsing into storage the connection reuses from
// one request to the next: the request line and header fields are copied into
// one arena string, the body into one body string, so a warm connection parses
// without allocating. One parser object per request (the parser is single-use).
#include <cstdint>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "http/body_buffer.hpp"
#include "http/types.hpp"

namespace kavo::http {

// Per-connection storage behind the Request views.
struct H1RequestStorage {
    H1RequestStorage(ByteBudget* budget, const ByteBudget* answers) : body(budget, answers) {}

    std::string arena;  // target, then header names and values
    struct FieldSpan {
        std::uint32_t name_at, name_len, value_at, value_len;
    };
    std::vector<FieldSpan> fields;
    std::uint32_t target_len = 0;
    BodyBuffer body;
    Method method = Method::Other;
    int version = 11;  // 10 for HTTP/1.0
    bool expects_continue = false;
    bool body_refused = false;  // the body could not be held; parsing stopped

    void clear() noexcept;
    // Fills the head views of `req` (method, target, path, headers); the arena must
    // not change afterwards while `req` is in use.
    void bind_head(Request& req) const;
};

class H1RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    H1RequestParser(H1RequestStorage& storage, std::uint64_t max_body_bytes, std::uint32_t max_header_bytes);

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;
    std::size_t keep_body(string_view body, error_code& ec);

    H1RequestStorage& storage_;
};

}  // namespace kavo::http
