#pragma once
// One HTTP/2 request/answer exchange. Objects are reused by their connection:
// clear() keeps the capacity of every buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http/body_buffer.hpp"
#include "http/h2_connection.hpp"

namespace kavo::http {

struct H2Connection::Stream {
    Stream(ByteBudget* budget, const ByteBudget* answers) : body(budget, answers) {}

    std::int32_t id = 0;
    std::size_t index = 0;        // position in the connection's active list
    std::int64_t started_ns = 0;  // when the request's HEADERS arrived

    // Request head: pseudo-header values and fields copied into one arena.
    struct Span {
        std::uint32_t at = 0, len = 0;
    };
    std::string arena;
    std::vector<std::pair<Span, Span>> fields;
    Span target;
    Method method = Method::Other;
    BodyBuffer body;

    bool request_done = false;        // END_STREAM received
    bool answered = false;            // handler called
    bool handler_running = false;     // the handler answers later; nothing submitted yet
    bool answer_submitted = false;    // the answer is queued in the session
    bool answer_sent = false;         // its last frame has gone to the socket buffer
    bool too_large = false;           // body over the cap: no longer buffered
    bool refused = false;             // body could not be held: stream refused
    bool reset_after_answer = false;  // stop the client's upload once the answer is out
    std::int64_t answer_queued_ns = 0;
    CancelToken cancel;  // raised when the stream closes while the handler works

    Request req;
    Response resp;
    BudgetCharge answer_charge;  // resp while the stream lasts
    std::size_t body_sent = 0;
    char status_text[4] = {};
    char length_text[24] = {};
    std::vector<nghttp2_nv> nv;

    void clear() noexcept {
        id = 0;
        arena.clear();
        fields.clear();
        target = {};
        method = Method::Other;
        body.clear();
        request_done = answered = handler_running = answer_submitted = answer_sent = false;
        too_large = refused = reset_after_answer = false;
        answer_queued_ns = 0;
        cancel = CancelToken();
        req.headers.clear();
        resp = Response{};
        answer_charge.reset();
        body_sent = 0;
        nv.clear();
    }

    Span add(const std::uint8_t* data, std::size_t len) {
        Span s{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(len)};
        arena.append(reinterpret_cast<const char*>(data), len);
        return s;
    }
    std::string_view view(Span s) const noexcept { return {arena.data() + s.at, s.len}; }

    std::optional<std::uint64_t> content_length() const noexcept;
    void bind_request(const boost::asio::ip::tcp::endpoint& peer, BodyStatus status);
};

}  // namespace kavo::http
