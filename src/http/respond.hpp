#pragma once
// One request in, one answer out: CORS preflights are answered here, everything
// else goes to the router. Shared by the HTTP/1.1 and HTTP/2 connections.
#include <optional>
#include <string_view>

#include "http/router.hpp"
#include "http/types.hpp"

namespace kavo::http {

// The answer now, or nothing when the handler took `later`. Whenever an answer
// comes now, `later` has been dismissed.
std::optional<Response> respond(const Router& router, const Request& req, Responder& later) noexcept;

// Statuses whose answers never carry a body nor a Content-Length (1xx, 204, 304).
constexpr bool status_forbids_body(unsigned status) noexcept { return status < 200 || status == 204 || status == 304; }

// "OK", "Not Found", ...; a generic phrase for unknown codes.
std::string_view reason_phrase(unsigned status) noexcept;

Method method_from_text(std::string_view text) noexcept;

}  // namespace kavo::http
