/*
 * Builds the error answers. The small constructors fill an ApiError with its status, type and
 * code, and error_response alone turns one into an HTTP response, so the JSON shape and the
 * Retry-After header are settled in one place. An ApiError owns its message but only views its
 * type, param and code, so those must point at text that outlives it; the ones set here are
 * literals, apart from the param handed to invalid_request.
 */
#include "kavo_embedderd/openai/api_error.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"

namespace kavo::embedderd::openai {

namespace {

// Seconds a client should wait before trying again. Loading and a full queue
// both pass within seconds on a healthy host; a short wait keeps clients close.
constexpr std::string_view RETRY_AFTER_SECONDS = "1";

// Keeps the key in the object with a null value, so clients find the same members in every error.
void append_nullable(std::string& out, const std::optional<std::string_view>& v) {
    if (v)
        kavo::json::append_string(out, *v);
    else
        out += "null";
}

kavo::http::Response unavailable(std::string message, std::string_view code) {
    return error_response(ApiError{503, std::move(message), "server_error", std::nullopt, code});
}

}  // namespace

kavo::http::Response error_response(const ApiError& error) {
    kavo::http::Response r;
    r.status = error.status;
    r.content_type = "application/json";
    r.body = R"({"error":{"message":)";
    // Messages may quote what the client sent, such as a model name, so they go through the JSON
    // string writer and are not pasted in.
    kavo::json::append_string(r.body, error.message);
    r.body += R"(,"type":)";
    kavo::json::append_string(r.body, error.type);
    r.body += R"(,"param":)";
    append_nullable(r.body, error.param);
    r.body += R"(,"code":)";
    append_nullable(r.body, error.code);
    r.body += "}}";
    // Keyed on the status and not on the caller, so a 503 made by check_body_read gets the header
    // as well.
    if (error.status == 503) r.headers.emplace_back("Retry-After", RETRY_AFTER_SECONDS);
    return r;
}

ApiError invalid_request(std::string message, std::optional<std::string_view> param) {
    return ApiError{400, std::move(message), "invalid_request_error", param, std::nullopt};
}

// The name is formatted into the message, so the view needs to be valid only during the call.
ApiError model_not_found(std::string_view model) {
    return ApiError{
        404,
        fmt::format("The model `{}` does not exist or is not loaded; GET /v1/models lists the served models", model),
        "invalid_request_error", "model", "model_not_found"};
}

ApiError internal_error(std::string message) {
    return ApiError{500, std::move(message), "server_error", std::nullopt, std::nullopt};
}

ApiError inference_failed(std::string message) { return internal_error(std::move(message)); }

// Returns an error value, not a response, so the route decides when to answer. The switch has no
// default: ReadFailed breaks out to the 400 at the end, and so would a status that has no case,
// which means an unknown status is refused and not passed as complete.
ApiResult<> check_body_read(kavo::http::BodyStatus status) {
    switch (status) {
        case kavo::http::BodyStatus::Complete: return {};
        case kavo::http::BodyStatus::ReadFailed: break;
        case kavo::http::BodyStatus::TooLarge:
            return std::unexpected(ApiError{413, "request body too large (KAVO_EMBEDDERD_MAX_BODY_BYTES)",
                                            "invalid_request_error", std::nullopt, "request_too_large"});
        case kavo::http::BodyStatus::Refused:
            return std::unexpected(ApiError{
                503,
                "server busy: too many request bodies or unread answers held at once "
                "(KAVO_EMBEDDERD_MAX_BUFFERED_BYTES, KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES); try again later",
                "server_error", std::nullopt, "server_busy"});
    }
    return std::unexpected(invalid_request("failed to read request body", std::nullopt));
}

kavo::http::Response not_ready() {
    return unavailable("models are still loading; GET /health shows the progress", "models_loading");
}

// Only reports the limit; whether the queue is full has to be decided before this is called.
kavo::http::Response busy(std::size_t max_waiting) {
    return unavailable(
        fmt::format("server busy: {} calls already waiting (KAVO_EMBEDDERD_MAX_QUEUED_CALLS); try again later",
                    max_waiting),
        "server_busy");
}

}  // namespace kavo::embedderd::openai
