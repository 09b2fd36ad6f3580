#pragma once
#include <memory>

#include "kavo_embedder_lib/proc_client/proc_client.hpp"
#include "kavo_embedderd/metrics/request_metrics.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::serving {
class InferenceService;
}

namespace kavo::embedderd::rpc {

// The final router's state, built once at the end of start-up.
struct AppCtx {
    std::shared_ptr<const EmbedderdState> state;
    std::shared_ptr<kavo::proc_client::ProcClient> proc;
    // Where embed and rerank run; without it they run inline.
    std::shared_ptr<serving::InferenceService> service;
    // What the routes count, shown on GET /metrics; without it nothing is counted.
    std::shared_ptr<metrics::RequestMetrics> metrics;
    // The start-up that led here: its phase and model load times on GET /metrics.
    std::shared_ptr<const StartupStatus> startup;
};

}  // namespace kavo::embedderd::rpc
