#pragma once
// The two working JSON-RPC methods. Inference runs inline on the calling thread.
#include <nlohmann/json.hpp>

#include "kavo_embedder_lib/rpc/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd::methods {

kavo_embedder_lib::rpc::MethodOutcome embed(const EmbedderdState& state, const nlohmann::json& params);
kavo_embedder_lib::rpc::MethodOutcome rerank(const EmbedderdState& state, const nlohmann::json& params);

}  // namespace kavo_embedderd::methods
