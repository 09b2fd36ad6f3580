#pragma once
// The two working JSON-RPC methods. Inference runs on the calling thread; a
// raised cancel token stops it between runs ("request cancelled", -32000).
#include <nlohmann/json.hpp>

#include "common/cancel.hpp"
#include "kavo_embedder_lib/rpc/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd::methods {

kavo_embedder_lib::rpc::MethodOutcome embed(const EmbedderdState& state, const nlohmann::json& params,
                                            const kavo::CancelToken& cancel);
kavo_embedder_lib::rpc::MethodOutcome rerank(const EmbedderdState& state, const nlohmann::json& params,
                                             const kavo::CancelToken& cancel);

}  // namespace kavo_embedderd::methods
