#include "kavo_embedderd/rpc/rpc_handler.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kavo_embedder_lib/rpc/request_reader.hpp"
#include "kavo_embedder_lib/rpc/response_writer.hpp"
#include "kavo_embedderd/methods/embed_params.hpp"
#include "kavo_embedderd/openai/token_count.hpp"
#include "kavo_embedderd/rpc/client_address.hpp"
#include "kavo_embedderd/rpc/dispatch.hpp"
#include "kavo_embedderd/rpc/inference_pool.hpp"
#include "kavo_embedderd/rpc/pool_call.hpp"
#include "kavo_embedderd/rpc/usage_record.hpp"

namespace kavo_embedderd {

namespace rpc = kavo_embedder_lib::rpc;

namespace {

// Bodies up to this size are parsed on the I/O thread; larger ones are parsed
// by the pool, so that a burst of big requests cannot hold up health probes.
constexpr std::size_t kInlineParseBytes = 256 * 1024;

kavo::http::Response json_reply(const rpc::JsonRpcResponse& response) {
    kavo::http::Response reply;
    reply.status = 200;
    reply.content_type = "application/json";
    reply.body = rpc::serialize(response);
    return reply;
}

metrics::Outcome outcome_of_error(std::int32_t code) {
    switch (code) {
        case rpc::SERVER_BUSY: return metrics::Outcome::Busy;
        case rpc::PARSE_ERROR:
        case rpc::INVALID_REQUEST:
        case rpc::METHOD_NOT_FOUND:
        case rpc::INVALID_PARAMS:
        case rpc::MODEL_NOT_AVAILABLE: return metrics::Outcome::Invalid;
        default: return metrics::Outcome::Error;
    }
}

// How an answer counts: cancelled once the client has gone (nobody gets it),
// else by its error.
metrics::Outcome outcome_of(const rpc::JsonRpcResponse& response, const kavo::CancelToken& cancel) {
    if (cancel.cancelled()) return metrics::Outcome::Cancelled;
    return response.error ? outcome_of_error(response.error->code) : metrics::Outcome::Ok;
}

RpcExchange refused(std::int32_t code, std::string message) {
    return RpcExchange{json_reply(rpc::error_response(nullptr, code, std::move(message))), std::nullopt,
                       outcome_of_error(code)};
}

// A request read and parsed, not yet dispatched.
struct Call {
    rpc::JsonRpcRequest request;
    std::string client;
};

// The answer when the body cannot be taken as a call.
std::optional<RpcExchange> check_body(kavo::http::BodyStatus status) {
    switch (status) {
        case kavo::http::BodyStatus::Complete: return std::nullopt;
        case kavo::http::BodyStatus::ReadFailed: break;
        case kavo::http::BodyStatus::TooLarge: return refused(rpc::INVALID_REQUEST, "request body too large");
        case kavo::http::BodyStatus::Refused:
            return refused(rpc::SERVER_BUSY,
                           "server busy: too many request bodies held at once (KAVO_EMBEDDERD_MAX_BUFFERED_BYTES); "
                           "try again later");
    }
    return refused(rpc::INVALID_REQUEST, "failed to read request body");
}

std::variant<Call, RpcExchange> parse_call(std::string_view body, std::string client) {
    auto parsed = rpc::parse_request(body);
    if (!parsed) return refused(rpc::PARSE_ERROR, "Parse error: " + parsed.error().message());
    return Call{std::move(*parsed), std::move(client)};
}

// The texts of an embed call and the variant they go to, kept for the token
// count when there is one to keep.
std::optional<methods::EmbedParams> texts_to_count(const metrics::RequestMetrics* counts,
                                                   const rpc::JsonRpcRequest& request) {
    if (!counts || request.method != "embed") return std::nullopt;
    auto params = methods::read_embed_params(request.params);
    if (!params) return std::nullopt;
    return std::move(*params);
}

// The tokens the embedder's graph saw, counted as the embeddings route counts
// its usage.
void count_tokens(metrics::RequestMetrics& counts, const EmbedderdState& state, const methods::EmbedParams& call) {
    const auto it = state.embedders.find(call.model);
    if (it == state.embedders.end() || !it->second) return;
    if (auto tokens = openai::count_tokens(*it->second, call.texts)) counts.add_tokens(call.model, *tokens);
}

RpcExchange run_call(const EmbedderdState& state, metrics::RequestMetrics* counts, Call call,
                     const kavo::CancelToken& cancel) {
    DispatchFacts facts;
    facts.client = std::move(call.client);
    facts.method = call.request.method;
    facts.tokens_in = tokens_in(call.request.method, call.request.params);
    const auto counted = texts_to_count(counts, call.request);

    const auto started = std::chrono::steady_clock::now();
    rpc::JsonRpcResponse response = dispatch(state, std::move(call.request), cancel);
    facts.elapsed = std::chrono::steady_clock::now() - started;
    facts.finished = std::chrono::system_clock::now();

    if (counted && response.result) count_tokens(*counts, state, *counted);
    const metrics::Outcome outcome = outcome_of(response, cancel);
    usage_log::UsageLogEntry entry = build_usage_entry(std::move(facts), response);
    return RpcExchange{json_reply(response), std::move(entry), outcome};
}

bool runs_in_pool(const std::string& method) { return method == "embed" || method == "rerank"; }

const EmbedderdState& state_of(const AppCtx& ctx) {
    static const EmbedderdState no_models;
    return ctx.state ? *ctx.state : no_models;
}

kavo::http::Response finish(const AppCtx& ctx, const metrics::RequestMeter& meter, RpcExchange exchange) {
    meter.finish(exchange.outcome);
    if (exchange.usage) usage_log::emit(ctx.proc, std::move(*exchange.usage));
    return std::move(exchange.response);
}

// A body the pool parses itself.
struct PendingBody {
    std::string body;
    std::string client;
};

// The pool's part of a call: parse a large body, then dispatch.
kavo::http::Response answer_later(const AppCtx& ctx, metrics::RequestMeter& meter,
                                  std::variant<Call, PendingBody> input, const kavo::CancelToken& cancel) {
    if (auto* pending = std::get_if<PendingBody>(&input)) {
        auto call = parse_call(pending->body, std::move(pending->client));
        std::string().swap(pending->body);
        if (auto* answer = std::get_if<RpcExchange>(&call)) return finish(ctx, meter, std::move(*answer));
        input = std::move(std::get<Call>(call));
        meter.set_endpoint(metrics::rpc_endpoint(std::get<Call>(input).request.method));
    }
    return finish(ctx, meter, run_call(state_of(ctx), ctx.metrics.get(), std::move(std::get<Call>(input)), cancel));
}

// The id to answer with when the call never runs.
nlohmann::json id_of(const std::variant<Call, PendingBody>& input) {
    if (const auto* call = std::get_if<Call>(&input)) return call->request.id;
    return nullptr;
}

kavo::http::Response busy_reply(nlohmann::json id, std::size_t max_waiting) {
    return json_reply(rpc::error_response(
        std::move(id), rpc::SERVER_BUSY,
        fmt::format("server busy: {} calls already waiting (KAVO_EMBEDDERD_MAX_QUEUED_CALLS); try again later",
                    max_waiting)));
}

}  // namespace

RpcExchange handle_rpc_request(const EmbedderdState& state, const kavo::http::Request& req) {
    if (auto answer = check_body(req.body_status)) return std::move(*answer);
    auto call = parse_call(req.body, client_address(req));
    if (auto* answer = std::get_if<RpcExchange>(&call)) return std::move(*answer);
    return run_call(state, nullptr, std::move(std::get<Call>(call)), {});
}

std::optional<kavo::http::Response> rpc_handler(const AppCtx& ctx, const kavo::http::Request& req,
                                                kavo::http::Responder& later) {
    metrics::RequestMeter meter(ctx.metrics.get(), metrics::Endpoint::RpcOther);
    if (auto answer = check_body(req.body_status)) return finish(ctx, meter, std::move(*answer));

    std::variant<Call, PendingBody> input;
    if (req.body.size() <= kInlineParseBytes || !ctx.pool) {
        auto call = parse_call(req.body, client_address(req));
        if (auto* answer = std::get_if<RpcExchange>(&call)) return finish(ctx, meter, std::move(*answer));
        Call& parsed = std::get<Call>(call);
        meter.set_endpoint(metrics::rpc_endpoint(parsed.request.method));
        if (!ctx.pool || !runs_in_pool(parsed.request.method))
            return finish(ctx, meter, run_call(state_of(ctx), ctx.metrics.get(), std::move(parsed), {}));
        input = std::move(parsed);
    } else {
        input = PendingBody{req.take_body(), client_address(req)};
    }

    nlohmann::json id = id_of(input);
    PoolWork work = [ctx, meter, input = std::move(input)](const kavo::CancelToken& cancel) mutable {
        return answer_later(ctx, meter, std::move(input), cancel);
    };
    return answer_on_pool(
        *ctx.pool, later, std::move(work),
        [&id](std::size_t max_waiting) { return busy_reply(std::move(id), max_waiting); }, meter);
}

}  // namespace kavo_embedderd
