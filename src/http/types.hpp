#pragma once
// What the HTTP layer hands to a handler and what it expects back. Handlers are
// plain synchronous functions that run on the connection's worker thread; they
// never throw (the layer answers 500 if one does). A handler whose work is long
// may answer later instead: it takes the request's Responder and calls it once,
// from any thread, when the answer is ready.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/cancel.hpp"

namespace kavo::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Options, Patch, Other };

enum class BodyStatus : std::uint8_t {
    Complete,    // body holds the whole request body
    TooLarge,    // the body exceeded the configured cap; body is empty
    ReadFailed,  // the body stream broke or reported an error; body is partial or empty
    Refused,     // the server could not hold the body (buffer budget spent or out of memory); body is empty
};

struct Header {
    std::string_view name;
    std::string_view value;
};

// Valid only for the duration of the handler call.
struct Request {
    Method method = Method::Other;
    std::string_view target;      // as received: path plus optional "?query"
    std::string_view path;        // target up to the first '?'
    std::vector<Header> headers;  // in arrival order; names as received
    std::string_view body;
    BodyStatus body_status = BodyStatus::Complete;
    boost::asio::ip::tcp::endpoint peer;
    // The buffer behind `body`, which a handler that answers later may take
    // rather than copy (see take_body).
    std::string* body_buffer = nullptr;

    // First value of a header, matched case-insensitively; nullptr when absent.
    const std::string_view* header(std::string_view name) const noexcept;
    // The body as an owned string: the connection's buffer moved out when there
    // is one, else a copy. `body` must not be used afterwards.
    std::string take_body() const;
};

struct Response {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, such as Allow
};

using Handler = std::function<Response(const Request&)>;

// The way back to a connection for an answer that comes later. Move-only; call
// send() once, from any thread. One destroyed without an answer sends 500, so a
// lost job never leaves a client waiting. The cancel token is raised when the
// client is gone (stream reset, connection closed): the work may stop early and
// its answer is dropped.
class Responder {
public:
    using Deliver = std::function<void(Response)>;

    Responder() = default;
    Responder(Deliver deliver, CancelToken cancel) : deliver_(std::move(deliver)), cancel_(std::move(cancel)) {}
    Responder(Responder&& other) noexcept : deliver_(std::move(other.deliver_)), cancel_(std::move(other.cancel_)) {
        other.deliver_ = nullptr;
    }
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    explicit operator bool() const noexcept { return static_cast<bool>(deliver_); }
    const CancelToken& cancel_token() const noexcept { return cancel_; }
    void send(Response response);
    // Drops the way back without answering: the request was answered another way.
    void dismiss() noexcept { deliver_ = nullptr; }

private:
    void send_internal_error() noexcept;

    Deliver deliver_;
    CancelToken cancel_;
};

// A handler that may answer later. It returns the answer, or nothing after
// moving `later` to whatever will send the answer.
using DeferringHandler = std::function<std::optional<Response>(const Request& req, Responder& later)>;

}  // namespace kavo::http
