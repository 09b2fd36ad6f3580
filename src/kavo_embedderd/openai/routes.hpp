#pragma once
// GET /v1/models, POST /v1/embeddings and POST /v1/rerank: the routes for
// clients of the OpenAI embeddings API and of rerank APIs. A request is read
// and checked on an inference thread, and its model runs in the serving layer
// beside the JSON-RPC calls; its answer and usage record follow the JSON-RPC
// `embed` and `rerank` methods.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/cancel.hpp"
#include "http/types.hpp"
#include "kavo_embedder_lib/proc_client/proc_client.hpp"
#include "kavo_embedderd/metrics/request_metrics.hpp"
#include "kavo_embedderd/serving/pool_route.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::openai {

// A route's first step on the I/O thread: the answer now (a body that was not
// read whole), or the work that answers. `client` names the client in the
// usage record.
using Step = std::variant<kavo::http::Response, serving::PoolWork>;
using StepHandler = serving::PoolRouteStep;

class Routes {
public:
    // `counts` takes the tokens of answered embeddings calls; none: not counted.
    // Without a service the models run on the calling thread.
    Routes(std::shared_ptr<const EmbedderdState> state, std::shared_ptr<kavo::proc_client::ProcClient> proc,
           std::shared_ptr<metrics::RequestMetrics> counts, std::shared_ptr<serving::InferenceService> service);

    kavo::http::Handler models() const;
    StepHandler embeddings() const;
    StepHandler rerank() const;

    struct Shared;  // what every route reads; private to routes.cpp

private:
    std::shared_ptr<const Shared> shared_;
};

// Every route's answer while the models load: 503 with Retry-After.
kavo::http::Response not_ready_handler(const kavo::http::Request& req);

}  // namespace kavo::embedderd::openai
