/*
 * Turns a body's text into a JSON object or an error answer, and lends out the object's members by
 * reference, without copying.
 */
#include "kavo_embedderd/openai/request_body.hpp"

#include <string>

#include "common/json_errors.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/body_value.hpp"

namespace kavo::embedderd::openai {

ApiResult<nlohmann::json> parse_body(std::string_view body) {
    auto value = kavo::jsonrpc_wire::parse_body_value(body);
    if (!value) {
        const auto& e = value.error();
        return std::unexpected(invalid_request(
            (e.over_bounds ? "the body is refused: " : "the body is not valid JSON: ") + e.description, std::nullopt));
    }
    if (!value->is_object())
        return std::unexpected(
            invalid_request("the body must be a JSON object, got " + kavo::json::unexpected(*value), std::nullopt));
    return std::move(*value);
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
    // One lasting null, so the reference stays valid for a missing member; callers cannot tell
    // absent from an explicit null. A found member lives only as long as its object.
    static const nlohmann::json absent;
    const auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

}  // namespace kavo::embedderd::openai
