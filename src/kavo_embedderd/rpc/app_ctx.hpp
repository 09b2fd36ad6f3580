#pragma once
#include <memory>

#include "kavo_embedder_lib/proc_client/proc_client.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd {

class InferencePool;

// The final router's state, built once at the end of start-up.
struct AppCtx {
    std::shared_ptr<const EmbedderdState> state;
    std::shared_ptr<kavo_embedder_lib::proc_client::ProcClient> proc;
    // Where embed and rerank run; without one they run inline.
    std::shared_ptr<InferencePool> pool;
};

}  // namespace kavo_embedderd
