/*
 * Turns one request into an answer, or into nothing when the handler will answer later, and
 * converts between protocol text and the values used in code.
 */
#include "http/respond.hpp"

#include <boost/beast/http/status.hpp>

#include "http/cors.hpp"

namespace kavo::http {

std::optional<Response> respond(const Router& router, const Request& req, Responder& later) noexcept {
    std::optional<Response> now;
    try {
        // Preflights are tested first because routes serve only GET, HEAD and POST, so the router
        // would answer OPTIONS with 404 or 405.
        if (cors::is_preflight(req))
            now = cors::preflight_response();
        else
            now = router.route(req, later);
    } catch (...) {
        // Only allocation failures get here: the router catches handler exceptions.
        now.emplace();
        now->status = 500;
    }
    // A responder still owing an answer sends a 500 when destroyed, which would be a second answer
    // to this request.
    if (now) later.dismiss();
    return now;
}

std::string_view reason_phrase(unsigned status) noexcept {
    auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    std::string_view out(text.data(), text.size());
    return out.empty() || out == "<unknown-status>" ? std::string_view("Unknown") : out;
}

// Matching is case-sensitive: "get" gives Method::Other, which no route serves.
Method method_from_text(std::string_view text) noexcept {
    if (text == "GET") return Method::Get;
    if (text == "POST") return Method::Post;
    if (text == "HEAD") return Method::Head;
    if (text == "OPTIONS") return Method::Options;
    if (text == "PUT") return Method::Put;
    if (text == "DELETE") return Method::Delete;
    if (text == "PATCH") return Method::Patch;
    return Method::Other;
}

}  // namespace kavo::http
