/*
 * Performs one HTTP exchange as a coroutine: connect, check the target, write the request, read
 * the header, read the body, close, then judge the status. Errors come back as values at each
 * step, so the first failure ends the exchange and decides the error kind: Connection from the
 * connect step, Transport from the later ones. The string parameters are taken by value, so they
 * live in the coroutine frame across every suspension.
 */
#include "openrpc/http_post_unix.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/result.hpp"
#include "common/utf8.hpp"

namespace kavo::openrpc {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// A request target we are willing to put on the request line: an absolute path
// of visible ASCII, so nothing can split or extend the line.
kavo::Status check_target(const std::string& target) {
    if (target.empty() || target.front() != '/') return kavo::fail("request target must start with '/'");
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7F) return kavo::fail(fmt::format("invalid uri character 0x{:02x}", c));
    return {};
}

// The reason comes from the library's table for the number, not from the peer's status line: 404
// gives "404 Not Found", and a number the table lacks, such as 599, gives "599 <unknown status
// code>".
std::string status_text(unsigned code) {
    std::string_view reason = http::obsolete_reason(http::int_to_status(code));
    if (http::int_to_status(code) == http::status::unknown) reason = "<unknown status code>";
    return fmt::format("{:03} {}", code, reason);
}

// The connection broke under the exchange: leave one line for the operator.
void report_connection_error(const error_code& ec) {
    std::string line = "OpenRPC transport: connection error: " + describe(ec) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

asio::awaitable<kavo::Result<std::string, OpenRpcError>> http_post_unix(std::string socket_path, std::string target,
                                                                        std::string body, Deadline deadline) {
    UnixStream stream(co_await asio::this_coro::executor);
    auto connected = co_await connect_unix_stream(stream, socket_path, deadline);
    if (!connected) co_return std::unexpected(std::move(connected.error()));

    // This runs after the connect, so when the socket and the target are both bad the caller sees
    // the Connection error.
    if (auto ok = check_target(target); !ok)
        co_return std::unexpected(OpenRpcError::transport("Failed to build request: " + ok.error().message()));
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::content_type, "application/json");
    request.set(http::field::host, "localhost");
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the body assignment.
    request.prepare_payload();

    // The deadline is an absolute time, so setting it again before each operation does not extend
    // the total; a slow write leaves less time for the reads.
    if (deadline) stream.expires_at(*deadline);
    auto [write_ec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (write_ec) {
        report_connection_error(write_ec);
        co_return std::unexpected(OpenRpcError::transport("Request failed: " + describe(write_ec)));
    }

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    if (deadline) stream.expires_at(*deadline);
    auto [head_ec, head_bytes] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (head_ec) {
        report_connection_error(head_ec);
        co_return std::unexpected(OpenRpcError::transport("Request failed: " + describe(head_ec)));
    }
    // The same parser and buffer continue here, because body bytes that arrived along with the
    // header are already in them.
    if (deadline) stream.expires_at(*deadline);
    auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (body_ec) {
        report_connection_error(body_ec);
        co_return std::unexpected(OpenRpcError::transport("Failed to read response body: " + describe(body_ec)));
    }
    // The whole response has been read by now, so a shutdown error, for example because the peer
    // closed first, cannot change the result.
    error_code ignored;
    stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    stream.close();

    auto& response = parser.get();
    unsigned code = response.result_int();
    // The error body is made valid UTF-8 because it becomes part of a message; a 2xx body is
    // returned byte for byte, and call_unix_http checks its encoding.
    if (code < 200 || code > 299)
        co_return std::unexpected(OpenRpcError::transport(
            fmt::format("HTTP {} from {}: {}", status_text(code), target, kavo::utf8::lossy(response.body()))));
    co_return std::move(response.body());
}

}  // namespace kavo::openrpc
