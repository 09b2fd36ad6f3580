/*
 * Keeps routes in registration order and answers from the first whose path and method both match.
 * Plain handlers are wrapped into the deferring form, so one loop runs both kinds, and the
 * blocking route() is built on the non-blocking one through a promise. No lock guards the routes,
 * so they must be registered before requests are routed concurrently.
 */
#include "http/router.hpp"

#include <exception>
#include <future>

#include "log/log.hpp"

namespace kavo::http {
namespace {

constexpr std::string_view LOG_TARGET = "http::router";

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

DeferringHandler answering_now(Handler handler) {
    return [handler = std::move(handler)](const Request& req, Responder&) -> std::optional<Response> {
        return handler(req);
    };
}

}  // namespace

Router& Router::get(std::string path, Handler handler) {
    routes_.push_back(Route{std::move(path), true, answering_now(std::move(handler))});
    return *this;
}

Router& Router::post(std::string path, Handler handler) {
    routes_.push_back(Route{std::move(path), false, answering_now(std::move(handler))});
    return *this;
}

Router& Router::post_deferring(std::string path, DeferringHandler handler) {
    routes_.push_back(Route{std::move(path), false, std::move(handler)});
    return *this;
}

Response Router::route(const Request& req) const {
    // Shared with the callback, so the promise outlives a set_value still returning on another
    // thread after get() has woken this one.
    auto promise = std::make_shared<std::promise<Response>>();
    std::future<Response> answer = promise->get_future();
    Responder later([promise](Response r) { promise->set_value(std::move(r)); }, CancelToken::make());
    if (auto now = route(req, later)) {
        later.dismiss();
        return std::move(*now);
    }
    // A responder that was taken and then destroyed unused delivers a 500, which also ends this
    // wait.
    return answer.get();
}

std::optional<Response> Router::route(const Request& req, Responder& later) const {
    bool path_known = false;
    bool allows_get = false;
    bool allows_post = false;
    for (const Route& r : routes_) {
        if (r.path != req.path) continue;
        if (serves(r.is_get, req.method)) {
            try {
                return r.handler(req, later);
            } catch (const std::exception& e) {
                KLOG_ERROR(LOG_TARGET, "handler for {} failed: {}", r.path, e.what());
            } catch (...) {
                KLOG_ERROR(LOG_TARGET, "handler for {} failed with an unknown exception", r.path);
            }
            // A handler that throws ends the search; no further route is tried.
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
    // With "/x" registered for both get and post, PUT "/x" sets both flags and yields
    // "GET,HEAD,POST"; with post alone, Allow is "POST".
    r.status = 405;
    std::string allow;
    if (allows_get) allow = "GET,HEAD";
    if (allows_post) allow += allow.empty() ? "POST" : ",POST";
    r.headers.emplace_back("Allow", std::move(allow));
    return r;
}

}  // namespace kavo::http
