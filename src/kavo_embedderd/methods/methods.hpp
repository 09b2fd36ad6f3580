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
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"
#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/ml/hit.hpp"
#include "kavo_embedderd/methods/embed_params.hpp"
#include "kavo_embedderd/methods/rerank_params.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::methods {

// The parameters of a call that will reach its model, or the error it is answered with.
kavo::Result<EmbedParams, kavo::jsonrpc_wire::RpcError> check_embed(const EmbedderdState& state,
                                                                    const nlohmann::json& params);
// The checked call's model run on this thread, and its answer.
kavo::jsonrpc_wire::MethodOutcome run_embed(const EmbedderdState& state, const EmbedParams& params,
                                            const kavo::CancelToken& cancel);
// The answer given the vectors (or the failure) of the call's texts.
kavo::jsonrpc_wire::MethodOutcome embed_outcome(const EmbedParams& params,
                                                const kavo::Result<std::vector<kavo::ml::Embedding>>& vectors);
// The whole method on this thread: check_embed, then run_embed.
kavo::jsonrpc_wire::MethodOutcome embed(const EmbedderdState& state, const nlohmann::json& params,
                                        const kavo::CancelToken& cancel);

kavo::Result<RerankParams, kavo::jsonrpc_wire::RpcError> check_rerank(const EmbedderdState& state,
                                                                      const nlohmann::json& params);
kavo::jsonrpc_wire::MethodOutcome run_rerank(const EmbedderdState& state, const RerankParams& params,
                                             const kavo::CancelToken& cancel);
kavo::jsonrpc_wire::MethodOutcome rerank_outcome(const RerankParams& params,
                                                 const kavo::Result<std::vector<kavo::ml::Hit>>& hits);
kavo::jsonrpc_wire::MethodOutcome rerank(const EmbedderdState& state, const nlohmann::json& params,
                                         const kavo::CancelToken& cancel);

}  // namespace kavo::embedderd::methods
