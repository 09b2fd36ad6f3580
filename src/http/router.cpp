#include "http/router.hpp"

#include <exception>

#include "logging/log.hpp"

namespace kavo::http {
namespace {

constexpr std::string_view kLogTarget = "http::router";

bool serves(bool is_get, Method m) noexcept {
    return is_get ? (m == Method::Get || m == Method::Head) : m == Method::Post;
}

Response internal_error() {
    Response r;
    r.status = 500;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Internal Server Error";
    return r;
}

}  // namespace

Router& Router::get(std::string path, Handler handler) {
    routes_.push_back(Route{std::move(path), true, std::move(handler)});
    return *this;
}

Router& Router::post(std::string path, Handler handler) {
    routes_.push_back(Route{std::move(path), false, std::move(handler)});
    return *this;
}

Response Router::route(const Request& req) const {
    bool path_known = false;
    bool allows_get = false;
    bool allows_post = false;
    for (const Route& r : routes_) {
        if (r.path != req.path) continue;
        if (serves(r.is_get, req.method)) {
            try {
                return r.handler(req);
            } catch (const std::exception& e) {
                KLOG_ERROR(kLogTarget, "handler for {} failed: {}", r.path, e.what());
            } catch (...) {
                KLOG_ERROR(kLogTarget, "handler for {} failed with an unknown exception", r.path);
            }
            return internal_error();
        }
        path_known = true;
        (r.is_get ? allows_get : allows_post) = true;
    }

    Response r;
    if (!path_known) {
        r.status = 404;
        return r;
    }
    r.status = 405;
    std::string allow;
    if (allows_get) allow = "GET,HEAD";
    if (allows_post) allow += allow.empty() ? "POST" : ",POST";
    r.headers.emplace_back("Allow", std::move(allow));
    return r;
}

}  // namespace kavo::http
