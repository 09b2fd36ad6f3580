/*
 * Turns the spans collected for one request into a declared body length and a Request whose views
 * point into the stream's own buffers.
 */
#include "http/h2_stream.hpp"

#include <charconv>

namespace kavo::http {

std::optional<std::uint64_t> H2Connection::Stream::content_length() const noexcept {
    for (const auto& [name, value] : fields) {
        if (view(name) != "content-length") continue;
        const std::string_view v = view(value);
        std::uint64_t n = 0;
        const auto res = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value must be a number that fits: "12a" stops early and an overflow sets ec,
        // and both count as no declared length.
        if (res.ec == std::errc() && res.ptr == v.data() + v.size()) return n;
        return std::nullopt;
    }
    return std::nullopt;
}

void H2Connection::Stream::bind_request(const boost::asio::ip::tcp::endpoint& peer, BodyStatus status) {
    req.method = method;
    req.target = view(target);
    // Without a '?' the search gives npos and the path is the whole target.
    req.path = req.target.substr(0, req.target.find('?'));
    req.headers.clear();
    req.headers.reserve(fields.size());
    for (const auto& [name, value] : fields) req.headers.push_back(Header{view(name), view(value)});
    req.body_status = status;
    // A body over the cap is not shown to the handler.
    const bool has_body = status == BodyStatus::Complete || status == BodyStatus::ReadFailed;
    req.body = has_body ? std::string_view(body.text()) : std::string_view{};
    req.body_buffer = has_body ? &body.text() : nullptr;
    req.peer = peer;
}

}  // namespace kavo::http
