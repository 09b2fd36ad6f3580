#pragma once
// What the HTTP layer hands to a handler and what it expects back. Handlers are
// plain synchronous functions that run on the connection's worker thread; they
// never throw (the layer answers 500 if one does).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace kavo::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Options, Patch, Other };

enum class BodyStatus : std::uint8_t {
    Complete,    // body holds the whole request body
    TooLarge,    // the body exceeded the configured cap; body is empty
    ReadFailed,  // the body stream broke or reported an error; body is partial or empty
};

struct Header {
    std::string_view name;
    std::string_view value;
};

// Valid only for the duration of the handler call.
struct Request {
    Method method = Method::Other;
    std::string_view target;  // as received: path plus optional "?query"
    std::string_view path;    // target up to the first '?'
    std::vector<Header> headers;  // in arrival order; names as received
    std::string_view body;
    BodyStatus body_status = BodyStatus::Complete;
    boost::asio::ip::tcp::endpoint peer;

    // First value of a header, matched case-insensitively; nullptr when absent.
    const std::string_view* header(std::string_view name) const noexcept;
};

struct Response {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, such as Allow
};

using Handler = std::function<Response(const Request&)>;

}  // namespace kavo::http
