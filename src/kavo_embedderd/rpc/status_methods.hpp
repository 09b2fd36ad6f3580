#pragma once
// The two bookkeeping methods: `info` (service summary) and `health` (readiness of
// the loaded models). Both ignore their parameters and cannot fail.
#include "kavo_embedder_lib/rpc/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd {

// {"model_count":N,"models_loaded":"Q1, Q3","reranker_available":B,"service":...,"version":...}
kavo_embedder_lib::rpc::RpcResult info_result(const EmbedderdState& state);

// {"model_count":N,"models_loaded":B,"reranker_available":B,"status":"ok"|"degraded"}
kavo_embedder_lib::rpc::RpcResult health_result(const EmbedderdState& state);

}  // namespace kavo_embedderd
