#pragma once
// Typed access to the members of tokenizer.json objects; every failure names the place and the member.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kavo::tokenizers {

using Json = nlohmann::json;

// `where` is the path of the object being read, e.g. "model" or "normalizer.normalizers[1]".
Result<const Json*> member(const Json& obj, std::string_view where, std::string_view key);
const Json* optional_member(const Json& obj, std::string_view key);  // nullptr when absent or null

Result<bool> get_bool(const Json& obj, std::string_view where, std::string_view key);
Result<bool> get_bool_or(const Json& obj, std::string_view where, std::string_view key, bool fallback);
Result<std::uint32_t> get_u32(const Json& obj, std::string_view where, std::string_view key);
Result<std::string> get_string(const Json& obj, std::string_view where, std::string_view key);
Result<std::string> get_string_or(const Json& obj, std::string_view where, std::string_view key,
                                  std::string_view fallback);
Result<std::uint32_t> as_u32(const Json& v, std::string_view where);

// The "type" member of a component object.
Result<std::string> component_type(const Json& obj, std::string_view where);

std::string json_kind(const Json& v);
std::string join_path(std::string_view where, std::string_view key);
std::string index_path(std::string_view where, std::size_t i);

}  // namespace kavo::tokenizers
