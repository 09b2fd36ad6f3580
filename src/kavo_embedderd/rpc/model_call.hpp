#pragma once
// The model's part of a JSON-RPC call whose params passed their checks: it
// runs on the serving layer (or, without one, on the calling thread) and
// gives the call's outcome.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::serving {
class InferenceService;
}

namespace kavo::embedderd::rpc {

// The tokens an embedder's graph saw for a call, counted under its model.
struct TokensSeen {
    EmbedderModel model;
    std::uint64_t tokens = 0;
};

// How a call ended: its outcome, and the tokens its embedder saw when it ran one.
struct CallOutcome {
    kavo::jsonrpc_wire::MethodOutcome outcome;
    std::optional<TokensSeen> tokens;
};

// One of the two is called, once.
class ModelCall {
public:
    using Done = std::move_only_function<void(CallOutcome)>;

    virtual ~ModelCall() = default;

    // Queues the call; `done` runs once, on a pool thread. False when the
    // queue is full: the call is not made and `done` is dropped. `admitted`
    // work (handed on by a job that was already queued) is never refused.
    virtual bool queue(serving::InferenceService& service, kavo::CancelToken cancel, Done done, bool admitted) = 0;
    // Runs the model on the calling thread, for a caller without a serving layer.
    virtual CallOutcome run_here(const EmbedderdState& state, const kavo::CancelToken& cancel) = 0;
};

using ModelCallPtr = std::unique_ptr<ModelCall>;

// The model calls of `embed` and `rerank`, their params read and checked
// against the state (methods.hpp), or the error the call is answered with.
kavo::Result<ModelCallPtr, kavo::jsonrpc_wire::RpcError> check_embed_call(const EmbedderdState& state,
                                                                          const nlohmann::json& params);
kavo::Result<ModelCallPtr, kavo::jsonrpc_wire::RpcError> check_rerank_call(const EmbedderdState& state,
                                                                           const nlohmann::json& params);

}  // namespace kavo::embedderd::rpc
