#include "kavo_embedderd/openai/request_body.hpp"

#include <string>

#include "common/json_errors.hpp"

namespace kavo_embedderd::openai {

namespace {

// nlohmann's texts start with "[json.exception.parse_error.101] "; the reader
// needs only what follows.
std::string without_tag(const char* what) {
    std::string text(what);
    if (!text.empty() && text.front() == '[') {
        const auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

}  // namespace

std::expected<nlohmann::json, ApiError> parse_body(std::string_view body) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(invalid_request("the body is not valid JSON: " + without_tag(e.what()), std::nullopt));
    }
    if (!value.is_object())
        return std::unexpected(invalid_request(
            "the body must be a JSON object, got " + kavo::json::unexpected(value), std::nullopt));
    return value;
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
    static const nlohmann::json absent;
    const auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

}  // namespace kavo_embedderd::openai
