#include "http/respond.hpp"

#include <boost/beast/http/status.hpp>

#include "http/cors.hpp"

namespace kavo::http {

Response respond(const Router& router, const Request& req) noexcept {
    try {
        if (cors::is_preflight(req)) return cors::preflight_response();
        return router.route(req);
    } catch (...) {
        // Only allocation failures get here: the router catches handler exceptions.
        Response r;
        r.status = 500;
        return r;
    }
}

std::string_view reason_phrase(unsigned status) noexcept {
    auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    std::string_view out(text.data(), text.size());
    return out.empty() || out == "<unknown-status>" ? std::string_view("Unknown") : out;
}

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
