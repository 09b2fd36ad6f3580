/*
 * Builds two sets of HTTP routes, one for while the models load and one for normal service, and
 * returns each as a shared router that can no longer be changed. Handlers capture shared pointers
 * by value, so what they read outlives the function that built them. Both "/metrics" routes gather
 * their own sources and end in metrics_answer, which adds the figures they have in common. Plain
 * handlers are counted by a wrapper, while the model and JSON-RPC routes do their own counting.
 */
#include "kavo_embedderd/rpc/routes.hpp"

#include "kavo_embedder_lib/api/stats.hpp"
#include "kavo_embedderd/metrics/metrics_document.hpp"
#include "kavo_embedderd/metrics/text_format.hpp"
#include "kavo_embedderd/openai/api_error.hpp"
#include "kavo_embedderd/openai/model_ids.hpp"
#include "kavo_embedderd/openai/routes.hpp"
#include "kavo_embedderd/rpc/health_document.hpp"
#include "kavo_embedderd/rpc/rpc_handler.hpp"
#include "kavo_embedderd/rpc/service_documents.hpp"
#include "kavo_embedderd/serving/inference_service.hpp"
#include "kavo_embedderd/serving/pool_route.hpp"

namespace kavo::embedderd::rpc {

namespace {

using kavo::http::Request;
using kavo::http::Response;

Response ready_health(const Request&) { return ready_health_json_handler(); }

// Keeps a reference, not a copy, so the document must outlive the router. The documents passed
// here are function-local statics, which do; a temporary would dangle.
kavo::http::Handler document_handler(const ServiceDocument& document) {
    return [&document](const Request&) { return serve_document(document); };
}

// The document of GET /metrics, with the process's own figures read now.
Response metrics_answer(metrics::ScrapeSources sources) {
    sources.resident_bytes = kavo::api::get_process_memory();
    // The enum value itself is the index, so each model's value has to stay below the size of the
    // embedders array.
    for (auto m : kavo::catalogue::ALL_MODELS)
        sources.model_ids.embedders[static_cast<std::size_t>(m)] = openai::model_id(m);
    sources.model_ids.reranker = openai::RERANKER_ID;
    Response r;
    r.status = 200;
    r.content_type = std::string(metrics::TEXT_FORMAT_CONTENT_TYPE);
    r.body = metrics::metrics_text(sources);
    return r;
}

kavo::http::Handler metrics_handler(const AppCtx& ctx) {
    // Copies only the three pointers a scrape needs. Holding them here keeps the raw pointers put
    // into the sources below valid until the answer is built.
    return [startup = ctx.startup, counts = ctx.metrics, service = ctx.service](const Request&) {
        metrics::ScrapeSources sources;
        sources.startup = startup.get();
        sources.requests = counts.get();
        // With no service the pool figures stay unset, which differs from a pool that reports zero
        // calls waiting and running.
        if (service) {
            sources.pool = metrics::PoolLoad{service->waiting(), service->running(), {}};
            for (const auto m : kavo::catalogue::ALL_MODELS)
                if (auto s = service->sharing(m))
                    sources.pool->shared_runs.emplace_back(openai::model_id(m), serving::shares(*s));
            if (auto s = service->reranker_sharing())
                sources.pool->shared_runs.emplace_back(openai::RERANKER_ID, serving::shares(*s));
        }
        return metrics_answer(sources);
    };
}

// `handler` with each of its answers counted under `endpoint`.
kavo::http::Handler counted(const std::shared_ptr<metrics::RequestMetrics>& counts, metrics::Endpoint endpoint,
                            kavo::http::Handler handler) {
    // With nothing to count into, the handler goes back unwrapped and requests pay no extra cost.
    if (!counts) return handler;
    return [counts, endpoint, handler = std::move(handler)](const Request& req) {
        // The meter exists before the handler runs and is finished from the answer's status, so
        // the outcome follows what the client is actually told. Its raw pointer is good because
        // the lambda shares ownership of the counts.
        const metrics::RequestMeter meter(counts.get(), endpoint);
        Response answer = handler(req);
        meter.finish(metrics::outcome_of_status(answer.status));
        return answer;
    };
}

}  // namespace

std::shared_ptr<const kavo::http::Router> make_startup_router(std::shared_ptr<const StartupStatus> status) {
    auto router = std::make_shared<kavo::http::Router>();
    router->get("/health", [status](const Request&) { return health_json_handler(*status); })
        .get("/v1/models", openai::not_ready_handler)
        .post("/v1/embeddings", openai::not_ready_handler)
        .post("/v1/rerank", openai::not_ready_handler);
    // Only the start-up source is set here, so a scrape in this phase carries no request counts
    // and no pool load.
    router->get("/metrics", [status](const Request&) {
        metrics::ScrapeSources sources;
        sources.startup = status.get();
        return metrics_answer(sources);
    });
    return router;
}

std::shared_ptr<const kavo::http::Router> make_final_router(AppCtx ctx) {
    auto router = std::make_shared<kavo::http::Router>();
    using metrics::Endpoint;
    const openai::Routes v1(ctx.state, ctx.proc, ctx.metrics, ctx.service);
    // The two deferring routes are not wrapped in counted, because pool_route is given the counts
    // and endpoint itself; wrapping them too would count a request twice.
    router->get("/v1/models", counted(ctx.metrics, Endpoint::Models, v1.models()))
        .post_deferring("/v1/embeddings", serving::pool_route(ctx.service, v1.embeddings(), openai::busy, ctx.metrics,
                                                              Endpoint::Embeddings))
        .post_deferring("/v1/rerank",
                        serving::pool_route(ctx.service, v1.rerank(), openai::busy, ctx.metrics, Endpoint::Rerank))
        .get("/metrics", counted(ctx.metrics, Endpoint::Metrics, metrics_handler(ctx)));
    router->get("/health", counted(ctx.metrics, Endpoint::Health, ready_health));
    // Moves ctx away, so the registrations above that read it must stay above. The lambda is then
    // registered twice as a copy, and both copies share the same underlying objects.
    auto rpc = [ctx = std::move(ctx)](const Request& req, kavo::http::Responder& later) {
        return rpc_handler(ctx, req, later);
    };
    router->get("/openrpc.json", document_handler(openrpc_document()))
        .get("/.well-known/kavoservice.json", document_handler(discovery_record()))
        .get("/favicon.svg", document_handler(favicon_svg()))
        .post_deferring("/rpc", rpc)
        .post_deferring("/", rpc);
    return router;
}

}  // namespace kavo::embedderd::rpc
