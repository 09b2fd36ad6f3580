#pragma once
// The CORS policy of every listener: any origin, any method, any request header,
// each as the wildcard; no credentials, no exposed headers, no max-age.
#include <string_view>

#include "http/types.hpp"

namespace kavo::http::cors {

// Sent on every answer, preflight or not.
inline constexpr std::string_view ALLOW_ORIGIN_NAME = "access-control-allow-origin";
inline constexpr std::string_view ALLOW_ORIGIN_VALUE = "*";

// OPTIONS carrying Origin and Access-Control-Request-Method.
bool is_preflight(const Request& req) noexcept;

// The layer's own answer to a preflight (allow-origin is added by the writer).
Response preflight_response();

}  // namespace kavo::http::cors
