#pragma once
// The two working JSON-RPC methods, each in three steps: the checks before
// the model (params read once, the model looked up), the model's run on the
// calling thread, and the answer from its result. Callers that run the model
// elsewhere (the serving layer) take the first and the last. A raised cancel
// token stops a run between batches ("request cancelled", -32000).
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

// The parameters of a call that will reach its model, or the error it is answered with.
kavo::Result<EmbedParams, kavo_embedder_lib::rpc::RpcError> check_embed(const EmbedderdState& state,
                                                                       const nlohmann::json& params);
// The checked call's model run on this thread, and its answer.
kavo_embedder_lib::rpc::MethodOutcome run_embed(const EmbedderdState& state, const EmbedParams& params,
                                                const kavo::CancelToken& cancel);
// The answer given the vectors (or the failure) of the call's texts.
kavo_embedder_lib::rpc::MethodOutcome embed_outcome(
    const EmbedParams& params, const kavo::Result<std::vector<kavo_embedder_lib::ml::Embedding>>& vectors);
// The whole method on this thread: check_embed, then run_embed.
kavo_embedder_lib::rpc::MethodOutcome embed(const EmbedderdState& state, const nlohmann::json& params,
                                            const kavo::CancelToken& cancel);

kavo::Result<RerankParams, kavo_embedder_lib::rpc::RpcError> check_rerank(const EmbedderdState& state,
                                                                         const nlohmann::json& params);
kavo_embedder_lib::rpc::MethodOutcome run_rerank(const EmbedderdState& state, const RerankParams& params,
                                                 const kavo::CancelToken& cancel);
kavo_embedder_lib::rpc::MethodOutcome rerank_outcome(
    const RerankParams& params, const kavo::Result<std::vector<kavo_embedder_lib::types::Hit>>& hits);
kavo_embedder_lib::rpc::MethodOutcome rerank(const EmbedderdState& state, const nlohmann::json& params,
                                             const kavo::CancelToken& cancel);

}  // namespace kavo_embedderd::methods
