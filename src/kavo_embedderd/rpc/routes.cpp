#include "kavo_embedderd/rpc/routes.hpp"

#include "kavo_embedderd/openai/api_error.hpp"
#include "kavo_embedderd/openai/routes.hpp"
#include "kavo_embedderd/rpc/health_document.hpp"
#include "kavo_embedderd/rpc/pool_call.hpp"
#include "kavo_embedderd/rpc/rpc_handler.hpp"
#include "kavo_embedderd/rpc/service_documents.hpp"

namespace kavo_embedderd {

namespace {

using kavo::http::Request;
using kavo::http::Response;

Response ready_health(const Request&) { return ready_health_json_handler(); }

kavo::http::Handler document_handler(const ServiceDocument& document) {
    return [&document](const Request&) { return serve_document(document); };
}

}  // namespace

std::shared_ptr<const kavo::http::Router> make_startup_router(std::shared_ptr<const StartupStatus> status) {
    auto router = std::make_shared<kavo::http::Router>();
    router->get("/health", [status = std::move(status)](const Request&) { return health_json_handler(*status); })
        .get("/v1/models", openai::not_ready_handler)
        .post("/v1/embeddings", openai::not_ready_handler)
        .post("/v1/rerank", openai::not_ready_handler);
    return router;
}

std::shared_ptr<const kavo::http::Router> make_final_router(AppCtx ctx) {
    auto router = std::make_shared<kavo::http::Router>();
    const openai::Routes v1(ctx.state, ctx.proc);
    router->get("/v1/models", v1.models())
        .post_deferring("/v1/embeddings", pool_route(ctx.pool, v1.embeddings(), openai::busy))
        .post_deferring("/v1/rerank", pool_route(ctx.pool, v1.rerank(), openai::busy));
    auto rpc = [ctx = std::move(ctx)](const Request& req, kavo::http::Responder& later) {
        return rpc_handler(ctx, req, later);
    };
    router->get("/health", ready_health)
        .get("/openrpc.json", document_handler(openrpc_document()))
        .get("/.well-known/kavoservice.json", document_handler(discovery_record()))
        .get("/favicon.svg", document_handler(favicon_svg()))
        .post_deferring("/rpc", rpc)
        .post_deferring("/", rpc);
    return router;
}

}  // namespace kavo_embedderd
