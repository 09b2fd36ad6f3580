#pragma once
// Descriptions of JSON shape mismatches, worded the way our JSON reader reports
// them ("invalid type: null, expected a sequence", "missing field `id`"). The
// request parser appends " at line L column C"; parameter checks on an already
// parsed value use them without a position.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavo::json {

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"",
// "sequence", "map".
std::string unexpected(const nlohmann::json& got);

// "invalid type: <unexpected>, expected <expected>"; expected reads like
// "a string", "a sequence", "struct RerankDoc".
std::string invalid_type(const nlohmann::json& got, std::string_view expected);
std::string missing_field(std::string_view name);    // "missing field `name`"
std::string duplicate_field(std::string_view name);  // "duplicate field `name`"
// "invalid length 3, expected struct RerankDoc with 2 elements"
std::string invalid_length(std::size_t len, std::string_view expected);

// " at line L column C" for the position `offset` bytes into `text`, as both our
// JSON readers write it: lines count from 1, the column is the number of bytes
// since the last line feed.
std::string at_line_column(std::string_view text, std::size_t offset);

}  // namespace kavo::json
