/*
 * Turns checked embed and rerank params into ModelCall objects that can run in either of two ways.
 * The check functions wrap params that passed, or hand back the error. queue moves the bulky input
 * to the inference service and leaves the remaining params with a callback that later shapes the
 * outcome; run_here runs the model on the calling thread instead. Since queue empties the stored
 * params, a call object serves for one run.
 */
#include "kavo_embedderd/rpc/model_call.hpp"

#include <string>
#include <utility>
#include <vector>

#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedderd/methods/methods.hpp"
#include "kavo_embedderd/openai/token_count.hpp"
#include "kavo_embedderd/serving/inference_service.hpp"

namespace kavo::embedderd::rpc {

namespace wire = kavo::jsonrpc_wire;

namespace {

class EmbedCall final : public ModelCall {
public:
    explicit EmbedCall(methods::EmbedParams params) : params_(std::move(params)) {}

    bool queue(serving::InferenceService& service, kavo::CancelToken cancel, Done done, bool admitted) override {
        // Copied first, because params_ is moved into the callback before the service is called
        // with the model.
        const EmbedderModel model = params_.model;
        // The texts leave params_ before the callback takes the rest, so they go to the service
        // without a copy.
        std::vector<std::string> texts = std::move(params_.texts);
        serving::InferenceService::EmbedDone answer =
            [params = std::move(params_), done = std::move(done)](kavo::Result<serving::EmbedOutput> out) mutable {
                // A failed run still goes through embed_outcome to become the call's outcome, and
                // reports no tokens.
                if (!out)
                    return done({methods::embed_outcome(params, kavo::fail(std::move(out.error()))), std::nullopt});
                done({methods::embed_outcome(params, std::move(out->vectors)), TokensSeen{params.model, out->tokens}});
            };
        return service.embed(model, std::move(texts), std::move(cancel), answer, admitted);
    }

    // The tokens are counted as the serving layer counts them: the texts
    // encoded again, which costs a small fraction of the run.
    CallOutcome run_here(const EmbedderdState& state, const kavo::CancelToken& cancel) override {
        CallOutcome out{methods::run_embed(state, params_, cancel), std::nullopt};
        if (!out.outcome) return out;
        // Counted only after the run succeeded; if counting fails, the outcome stands and just the
        // token count is left out.
        if (auto tokens = openai::count_tokens(*state.embedders.at(params_.model), params_.texts))
            out.tokens = TokensSeen{params_.model, *tokens};
        return out;
    }

private:
    methods::EmbedParams params_;
};

class RerankCall final : public ModelCall {
public:
    explicit RerankCall(methods::RerankParams params) : params_(std::move(params)) {}

    bool queue(serving::InferenceService& service, kavo::CancelToken cancel, Done done, bool admitted) override {
        std::string query = std::move(params_.query);
        auto docs = std::move(params_.docs);
        serving::InferenceService::RerankDone answer = [params = std::move(params_), done = std::move(done)](
                                                           kavo::Result<std::vector<kavo::ml::Hit>> hits) mutable {
            // Hits and failure alike go to rerank_outcome; reranking reports no token count on
            // either path.
            done({methods::rerank_outcome(params, hits), std::nullopt});
        };
        return service.rerank(std::move(query), std::move(docs), std::move(cancel), answer, admitted);
    }

    CallOutcome run_here(const EmbedderdState& state, const kavo::CancelToken& cancel) override {
        return {methods::run_rerank(state, params_, cancel), std::nullopt};
    }

private:
    methods::RerankParams params_;
};

}  // namespace

kavo::Result<ModelCallPtr, wire::RpcError> check_embed_call(const EmbedderdState& state, const nlohmann::json& params) {
    auto checked = methods::check_embed(state, params);
    // A refusal is passed on as it is, and no call object is made.
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::make_unique<EmbedCall>(std::move(*checked));
}

kavo::Result<ModelCallPtr, wire::RpcError> check_rerank_call(const EmbedderdState& state,
                                                             const nlohmann::json& params) {
    auto checked = methods::check_rerank(state, params);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::make_unique<RerankCall>(std::move(*checked));
}

}  // namespace kavo::embedderd::rpc
