#pragma once
// Reading one JSON-RPC request from an HTTP body.
#include <expected>
#include <string>
#include <string_view>

#include "kavo_embedder_lib/rpc/envelope.hpp"

namespace kavo_embedder_lib::rpc {

// The body must hold exactly one request: an object with `jsonrpc` (any string),
// `id` (any value), `method` (a string) and optionally `params`, or an array of
// three or four elements read in that order. Unknown members are ignored; a known
// member given twice is refused. Only JSON white space may follow the value.
// On failure: the description that follows "Parse error: ", ending with
// " at line L column C".
std::expected<JsonRpcRequest, std::string> parse_request(std::string_view body);

}  // namespace kavo_embedder_lib::rpc
