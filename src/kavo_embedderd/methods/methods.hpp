#pragma once
// The two working JSON-RPC methods. Inference runs on the calling thread; a
// raised cancel token stops it between runs ("request cancelled", -32000).
#include <nlohmann/json.hpp>

#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/rpc/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd::methods {

kavo_embedder_lib::rpc::MethodOutcome embed(const EmbedderdState& state, const nlohmann::json& params,
                                            const kavo::CancelToken& cancel);
// The answer of an embed call whose vectors (or whose failure) came from a
// run it shared with other calls.
struct EmbedParams;
kavo_embedder_lib::rpc::MethodOutcome embed_outcome(
    const EmbedParams& params, const kavo::Result<std::vector<kavo_embedder_lib::ml::Embedding>>& vectors);
kavo_embedder_lib::rpc::MethodOutcome rerank(const EmbedderdState& state, const nlohmann::json& params,
                                             const kavo::CancelToken& cancel);

}  // namespace kavo_embedderd::methods
