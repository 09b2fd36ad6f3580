#pragma once
// Writing one JSON-RPC response as compact JSON text.
#include <string>

#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"

namespace kavo::jsonrpc_wire {

// {"jsonrpc":"2.0","id":...,"result":...} or {"jsonrpc":"2.0","id":...,"error":{"code":N,"message":"..."}}.
// The result text is inserted as it is.
std::string serialize(const JsonRpcResponse& response);

}  // namespace kavo::jsonrpc_wire
