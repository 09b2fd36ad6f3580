#pragma once
// Method dispatch: gives a parsed request its meaning and always answers.
#include "common/cancel.hpp"
#include "kavo_embedder_lib/rpc/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd {

// Methods, matched byte for byte: `info`, `health`, `embed`, `rerank`. Any other
// name answers -32601 "Method not found: <name>". The reply carries the request's
// id unchanged. `embed` and `rerank` stop between inference runs once `cancel`
// is raised (-32000 "request cancelled"); `info` and `health` ignore it.
kavo_embedder_lib::rpc::JsonRpcResponse dispatch(const EmbedderdState& state,
                                                 kavo_embedder_lib::rpc::JsonRpcRequest request,
                                                 const kavo::CancelToken& cancel = {});

}  // namespace kavo_embedderd
