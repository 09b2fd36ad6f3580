/*
 * Recognises a preflight by its method and two request headers, and builds the 200 answer to it.
 * An OPTIONS request that lacks either header is not a preflight and is left to the caller.
 */
#include "http/cors.hpp"

namespace kavo::http::cors {

bool is_preflight(const Request& req) noexcept {
    return req.method == Method::Options && req.header("origin") != nullptr &&
           req.header("access-control-request-method") != nullptr;
}

Response preflight_response() {
    Response r;
    r.status = 200;
    r.headers.reserve(4);
    r.headers.emplace_back("access-control-allow-methods", "*");
    r.headers.emplace_back("access-control-allow-headers", "*");
    r.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
    return r;
}

}  // namespace kavo::http::cors
