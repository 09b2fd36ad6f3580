#include "kavo_embedderd/rpc/rpc_handler.hpp"

#include <chrono>
#include <string>

#include "kavo_embedder_lib/rpc/request_reader.hpp"
#include "kavo_embedder_lib/rpc/response_writer.hpp"
#include "kavo_embedderd/rpc/client_address.hpp"
#include "kavo_embedderd/rpc/dispatch.hpp"
#include "kavo_embedderd/rpc/usage_record.hpp"

namespace kavo_embedderd {

namespace rpc = kavo_embedder_lib::rpc;

namespace {

kavo::http::Response json_reply(const rpc::JsonRpcResponse& response) {
    kavo::http::Response reply;
    reply.status = 200;
    reply.content_type = "application/json";
    reply.body = rpc::serialize(response);
    return reply;
}

RpcExchange refused(std::int32_t code, std::string message) {
    return RpcExchange{json_reply(rpc::error_response(nullptr, code, std::move(message))), std::nullopt};
}

}  // namespace

RpcExchange handle_rpc_request(const EmbedderdState& state, const kavo::http::Request& req) {
    std::string client = client_address(req);

    switch (req.body_status) {
        case kavo::http::BodyStatus::Complete: break;
        case kavo::http::BodyStatus::ReadFailed: return refused(rpc::INVALID_REQUEST, "failed to read request body");
        case kavo::http::BodyStatus::TooLarge: return refused(rpc::INVALID_REQUEST, "request body too large");
    }

    auto parsed = rpc::parse_request(req.body);
    if (!parsed) return refused(rpc::PARSE_ERROR, "Parse error: " + parsed.error());

    DispatchFacts facts;
    facts.client = std::move(client);
    facts.method = parsed->method;
    facts.tokens_in = tokens_in(parsed->method, parsed->params);

    const auto started = std::chrono::steady_clock::now();
    rpc::JsonRpcResponse response = dispatch(state, std::move(*parsed));
    facts.elapsed = std::chrono::steady_clock::now() - started;
    facts.finished = std::chrono::system_clock::now();

    usage_log::UsageLogEntry entry = build_usage_entry(std::move(facts), response);
    return RpcExchange{json_reply(response), std::move(entry)};
}

kavo::http::Response rpc_handler(const AppCtx& ctx, const kavo::http::Request& req) {
    static const EmbedderdState no_models;
    RpcExchange exchange = handle_rpc_request(ctx.state ? *ctx.state : no_models, req);
    if (exchange.usage) usage_log::emit(ctx.proc, std::move(*exchange.usage));
    return std::move(exchange.response);
}

}  // namespace kavo_embedderd
