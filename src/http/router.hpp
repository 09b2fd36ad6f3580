#pragma once
// Exact-path routing with method filters. A path with no route answers 404 with an
// empty body; a known path with a method it does not serve answers 405 with an
// Allow header. GET routes also answer HEAD (the layer drops the body).
// CORS (wildcard origin, methods and headers) is applied by the server to every
// answer, and preflight requests are answered there without reaching a handler.
#include <string>
#include <vector>

#include "http/types.hpp"

namespace kavo::http {

class Router {
public:
    Router& get(std::string path, Handler handler);   // GET and HEAD
    Router& post(std::string path, Handler handler);  // POST
    Router& post_deferring(std::string path, DeferringHandler handler);

    // The answer now, or nothing when the handler took `later` to answer through it.
    std::optional<Response> route(const Request& req, Responder& later) const;
    // The answer, waiting for it when the handler answers later: for callers
    // that may block, never an I/O thread.
    Response route(const Request& req) const;

private:
    struct Route {
        std::string path;
        bool is_get;
        DeferringHandler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace kavo::http
