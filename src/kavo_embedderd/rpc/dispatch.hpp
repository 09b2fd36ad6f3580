#pragma once
// Method dispatch: gives a parsed request its meaning and always answers.
#include "kavo_embedder_lib/rpc/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd {

// Methods, matched byte for byte: `info`, `health`, `embed`, `rerank`. Any other
// name answers -32601 "Method not found: <name>". The reply carries the request's
// id unchanged.
kavo_embedder_lib::rpc::JsonRpcResponse dispatch(const EmbedderdState& state,
                                                 kavo_embedder_lib::rpc::JsonRpcRequest request);

}  // namespace kavo_embedderd
