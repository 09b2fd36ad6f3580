#pragma once
// The JSON body of a request to these routes: one object.
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavo_embedderd/openai/api_error.hpp"

namespace kavo::embedderd::openai {

// The parsed object, or 400 naming what is wrong with the text. The body is
// read under the bounds every client body has (nesting depth, and the memory
// its values may take for its size), so no body can build a tree far larger
// than itself.
ApiResult<nlohmann::json> parse_body(std::string_view body);

// The member `name` of an object; null when absent.
const nlohmann::json& member(const nlohmann::json& object, std::string_view name);

}  // namespace kavo::embedderd::openai
