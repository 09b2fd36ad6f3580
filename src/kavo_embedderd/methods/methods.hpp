#pragma once
// The two working JSON-RPC methods. Inference runs on the calling thread; a
// raised cancel token stops it between runs ("request cancelled", -32000).
// Each also comes in two halves for callers that run the model elsewhere (the
// serving layer): the checks before the model, and the answer from its result.
#include <nlohmann/json.hpp>

#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/rpc/envelope.hpp"
#include "kavo_embedder_lib/types/hit.hpp"
#include "kavo_embedderd/methods/embed_params.hpp"
#include "kavo_embedderd/methods/rerank_params.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd::methods {

kavo_embedder_lib::rpc::MethodOutcome embed(const EmbedderdState& state, const nlohmann::json& params,
                                            const kavo::CancelToken& cancel);
// The parameters of a call that will reach its model, or the error it is answered with.
std::expected<EmbedParams, kavo_embedder_lib::rpc::RpcError> check_embed(const EmbedderdState& state,
                                                                        const nlohmann::json& params);
// The answer given the vectors (or the failure) of the call's texts.
kavo_embedder_lib::rpc::MethodOutcome embed_outcome(
    const EmbedParams& params, const kavo::Result<std::vector<kavo_embedder_lib::ml::Embedding>>& vectors);

kavo_embedder_lib::rpc::MethodOutcome rerank(const EmbedderdState& state, const nlohmann::json& params,
                                             const kavo::CancelToken& cancel);
std::expected<RerankParams, kavo_embedder_lib::rpc::RpcError> check_rerank(const EmbedderdState& state,
                                                                          const nlohmann::json& params);
kavo_embedder_lib::rpc::MethodOutcome rerank_outcome(
    const RerankParams& params, const kavo::Result<std::vector<kavo_embedder_lib::types::Hit>>& hits);

}  // namespace kavo_embedderd::methods
