#pragma once
// Reading one JSON-RPC request from an HTTP body.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/body_value.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"

namespace kavo::jsonrpc_wire {

// The body must hold exactly one request, its kept values (`id` and `params`)
// under the bounds of body_value.hpp: an object with `jsonrpc` (any string),
// `id` (any value), `method` (a string) and optionally `params`, or an array of
// three or four elements read in that order. Unknown members are checked but not
// kept; a known member given twice is refused. Only JSON white space may follow the value.
// On failure: the description that follows "Parse error: ", ending with
// " at line L column C".
kavo::Result<JsonRpcRequest> parse_request(std::string_view body);

}  // namespace kavo::jsonrpc_wire
