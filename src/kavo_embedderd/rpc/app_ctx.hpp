#pragma once
#include <memory>

#include "kavo_embedder_lib/proc_client/proc_client.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd {

// The final router's state, built once at the end of start-up.
struct AppCtx {
    std::shared_ptr<const EmbedderdState> state;
    std::shared_ptr<kavo_embedder_lib::proc_client::ProcClient> proc;
};

}  // namespace kavo_embedderd
