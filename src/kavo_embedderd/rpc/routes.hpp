#pragma once
// The two route tables: the start-up router (health probes only) and the final
// router with the JSON-RPC endpoint and the service documents.
#include <memory>

#include "http/router.hpp"
#include "kavo_embedderd/rpc/app_ctx.hpp"

namespace kavo::embedderd::rpc {

// GET "/health" and "/metrics" (start-up phase, load times, resident set);
// "/v1/models", "/v1/embeddings" and "/v1/rerank" answer 503 until the final
// router takes over.
std::shared_ptr<const kavo::http::Router> make_startup_router(std::shared_ptr<const StartupStatus> status);

// The routes of openai/routes.hpp; GET "/metrics", "/health", "/openrpc.json",
// "/.well-known/kavoservice.json", "/favicon.svg"; POST "/rpc" and "/" (the
// same handler, both counted as route "/rpc"). The model routes, "/health",
// "/metrics" and the JSON-RPC endpoint are counted in ctx.metrics.
std::shared_ptr<const kavo::http::Router> make_final_router(AppCtx ctx);

}  // namespace kavo::embedderd::rpc
