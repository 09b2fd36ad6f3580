#pragma once
// The two bookkeeping methods: `info` (service summary) and `health` (readiness of
// the loaded models). Both ignore their parameters and cannot fail.
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::rpc {

// {"model_count":N,"models_loaded":"Q1, Q3","reranker_available":B,"service":...,"version":...}
kavo::jsonrpc_wire::RpcResult info_result(const EmbedderdState& state);

// {"model_count":N,"models_loaded":B,"reranker_available":B,"status":"ok"|"degraded"}
kavo::jsonrpc_wire::RpcResult health_result(const EmbedderdState& state);

}  // namespace kavo::embedderd::rpc
