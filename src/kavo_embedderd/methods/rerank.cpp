// The `rerank` method: a query and documents in, the best hits out.
#include <algorithm>

#include "kavo_embedder_lib/ml/reranker.hpp"
#include "kavo_embedderd/methods/methods.hpp"
#include "kavo_embedderd/methods/params.hpp"
#include "kavo_embedderd/methods/rerank_params.hpp"
#include "kavo_embedderd/methods/vector_wire.hpp"

namespace kavo::embedderd::methods {

namespace wire = kavo::jsonrpc_wire;
namespace ml = kavo::ml;

// The reranker is looked at last, so bad params or too many documents are reported even when none
// is loaded. Passing guarantees the non-null pointer that run_rerank needs.
kavo::Result<RerankParams, wire::RpcError> check_rerank(const EmbedderdState& state, const nlohmann::json& params) {
    auto p = read_rerank_params(params);
    if (!p) return std::unexpected(std::move(p.error()));
    if (auto count = check_input_count("documents", p->docs.size(), state.max_inputs); !count)
        return std::unexpected(std::move(count.error()));
    if (!state.reranker) return std::unexpected(wire::RpcError{wire::MODEL_NOT_AVAILABLE, "Reranker not available"});
    return std::move(*p);
}

wire::MethodOutcome rerank_outcome(const RerankParams& p, const kavo::Result<std::vector<ml::Hit>>& hits) {
    if (!hits) return std::unexpected(wire::RpcError{wire::INFERENCE_FAILED, hits.error().message()});
    // Compared in 64 bits so that a huge top_k is capped before the cast: 10 with 3 hits keeps 3,
    // and 0 gives an empty array. Hits are cut in the order received, without sorting.
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(p.top_k, hits->size()));
    std::string out;
    // Two brackets plus a guess of 48 bytes a hit; longer hits just make the string grow.
    out.reserve(2 + kept * 48);
    out.push_back('[');
    for (std::size_t i = 0; i < kept; ++i) {
        if (i) out.push_back(',');
        append_hit(out, (*hits)[i]);
    }
    out.push_back(']');
    return wire::RpcResult{std::move(out), kept};
}

// Requires params accepted by check_rerank for this state, as the reranker pointer is not tested.
wire::MethodOutcome run_rerank(const EmbedderdState& state, const RerankParams& params,
                               const kavo::CancelToken& cancel) {
    return rerank_outcome(params, state.reranker->rerank(params.query, params.docs, cancel));
}

wire::MethodOutcome rerank(const EmbedderdState& state, const nlohmann::json& params, const kavo::CancelToken& cancel) {
    auto p = check_rerank(state, params);
    if (!p) return std::unexpected(std::move(p.error()));
    return run_rerank(state, *p, cancel);
}

}  // namespace kavo::embedderd::methods
