#pragma once
// A JSON reader for peer answers that refuses repeated members where they matter
// and describes every failure with its line and column.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kavo::openrpc {

// Decides whether a repeated member is an error. `path` names the enclosing
// objects from the root (their member names; empty for the root object).
using DuplicateCheck = std::function<bool(const std::vector<std::string>& path, const std::string& key)>;

// Parses one JSON document (trailing white space allowed). On failure the text reads
// like "parse error at line 1, column 3: ..." or "duplicate field `id` at line 1 column 20".
kavo::Result<nlohmann::json> parse_strict(std::string_view text, const DuplicateCheck& is_duplicate_error);

// " at line L column C" for the end of the document, where a shape mismatch is noticed.
std::string end_position(std::string_view text);

}  // namespace kavo::openrpc
