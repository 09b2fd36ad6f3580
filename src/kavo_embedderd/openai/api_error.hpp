#pragma once
// Errors of the OpenAI-compatible and rerank routes, in the shape their clients
// read: {"error":{"message","type","param","code"}} with a fitting HTTP status.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/types.hpp"

namespace kavo::embedderd::openai {

struct ApiError {
    unsigned status = 400;
    std::string message;
    std::string_view type = "invalid_request_error";
    std::optional<std::string_view> param;  // the request member at fault; null when none
    std::optional<std::string_view> code;   // a short machine-readable reason; null when none
};

// A value these routes read from a request, or the error they answer with; a
// check gives no value.
template <typename T = void>
using ApiResult = kavo::Result<T, ApiError>;

// Every 503 also carries Retry-After: the refusal is for now, not for good.
kavo::http::Response error_response(const ApiError& error);

// 400 invalid_request_error naming the member at fault.
ApiError invalid_request(std::string message, std::optional<std::string_view> param);
// 404 model_not_found: the model is not one of ours, or it is not loaded.
ApiError model_not_found(std::string_view model);
// 500 server_error: inference itself failed.
ApiError inference_failed(std::string message);
// 500 server_error: the request could not be served for a reason of the
// server's own, such as memory running out.
ApiError internal_error(std::string message);

// Passes a body that was read whole; refuses one that was not: 413 when over
// the size cap, 503 when the server could not hold it, 400 when the stream broke.
ApiResult<> check_body_read(kavo::http::BodyStatus status);

// 503 with Retry-After while the models are still loading.
kavo::http::Response not_ready();
// 503 with Retry-After when `max_waiting` calls already wait for the models.
kavo::http::Response busy(std::size_t max_waiting);

}  // namespace kavo::embedderd::openai
