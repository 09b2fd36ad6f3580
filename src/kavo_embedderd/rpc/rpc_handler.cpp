#include "kavo_embedderd/rpc/rpc_handler.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedder_lib/rpc/request_reader.hpp"
#include "kavo_embedder_lib/rpc/response_writer.hpp"
#include "kavo_embedderd/methods/embed_params.hpp"
#include "kavo_embedderd/methods/methods.hpp"
#include "kavo_embedderd/openai/token_count.hpp"
#include "kavo_embedderd/serving/client_address.hpp"
#include "kavo_embedderd/rpc/dispatch.hpp"
#include "kavo_embedderd/serving/inference_service.hpp"
#include "kavo_embedderd/serving/pool_route.hpp"
#include "kavo_embedderd/rpc/usage_record.hpp"

namespace kavo_embedderd {

namespace rpc = kavo_embedder_lib::rpc;
namespace ml = kavo_embedder_lib::ml;

namespace {

// Bodies up to this size and this many values are parsed on the I/O thread;
// others are parsed by the pool, so that a flood of costly bodies cannot hold
// up health probes. Building values is what costs (256 KiB of empty objects
// took milliseconds); a body of few values is read at the pace it arrives.
constexpr std::size_t kInlineParseBytes = 256 * 1024;
constexpr std::size_t kInlineParseValues = 256;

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
                           "server busy: too many request bodies or unread answers held at once "
                           "(KAVO_EMBEDDERD_MAX_BUFFERED_BYTES, KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES); try again later");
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

// The exchange of a dispatched call: its token count, outcome and usage record.
RpcExchange exchange_of(const EmbedderdState& state, metrics::RequestMetrics* counts, DispatchFacts facts,
                        const rpc::JsonRpcResponse& response, const std::optional<methods::EmbedParams>& counted,
                        const kavo::CancelToken& cancel) {
    if (counts && counted && response.result) count_tokens(*counts, state, *counted);
    const metrics::Outcome outcome = outcome_of(response, cancel);
    usage_log::UsageLogEntry entry = build_usage_entry(std::move(facts), response);
    return RpcExchange{json_reply(response), std::move(entry), outcome};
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
    return exchange_of(state, counts, std::move(facts), response, counted, cancel);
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

kavo::http::Response busy_reply(nlohmann::json id, std::size_t max_waiting) {
    return json_reply(rpc::error_response(
        std::move(id), rpc::SERVER_BUSY,
        fmt::format("server busy: {} calls already waiting (KAVO_EMBEDDERD_MAX_QUEUED_CALLS); try again later",
                    max_waiting)));
}

// Answers through the reply, with the exchange's usage record and outcome.
void send_exchange(const AppCtx& ctx, serving::PendingReply& reply, RpcExchange exchange) {
    if (exchange.usage) usage_log::emit(ctx.proc, std::move(*exchange.usage));
    reply.send(std::move(exchange.response), exchange.outcome);
}

// What the answer of a call the serving layer runs needs once its result is in.
struct ServedCall {
    AppCtx ctx;
    serving::PendingReply reply;
    DispatchFacts facts;
    nlohmann::json id;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // `tokens`: what the embedder saw, counted under `model` when the call succeeded.
    void answer(rpc::MethodOutcome outcome, std::optional<std::pair<EmbedderModel, std::uint64_t>> tokens = {}) {
        rpc::JsonRpcResponse response =
            outcome ? rpc::success_response(std::move(id), std::move(*outcome))
                    : rpc::JsonRpcResponse{std::move(id), std::nullopt, std::move(outcome.error())};
        facts.elapsed = std::chrono::steady_clock::now() - started;
        facts.finished = std::chrono::system_clock::now();
        if (ctx.metrics && tokens && response.result) ctx.metrics->add_tokens(tokens->first, tokens->second);
        const metrics::Outcome counted = outcome_of(response, reply.cancel_token());
        usage_log::emit(ctx.proc, build_usage_entry(std::move(facts), response));
        reply.send(json_reply(response), counted);
    }
};

bool reaches_model(const EmbedderdState& state, const rpc::JsonRpcRequest& request) {
    if (request.method == "embed") return methods::check_embed(state, request.params).has_value();
    return methods::check_rerank(state, request.params).has_value();
}

// Runs an embed or rerank call on the serving layer and answers it from there;
// a call its checks refuse is answered at once. Gives the reply back when the
// queue is full (never for `admitted` work).
std::optional<serving::PendingReply> serve(const AppCtx& ctx, serving::PendingReply reply, Call call, bool admitted) {
    const EmbedderdState& state = state_of(ctx);
    DispatchFacts facts;
    facts.client = std::move(call.client);
    facts.method = call.request.method;
    facts.tokens_in = tokens_in(call.request.method, call.request.params);
    auto served = std::make_shared<ServedCall>(
        ServedCall{.ctx = ctx, .reply = std::move(reply), .facts = std::move(facts), .id = std::move(call.request.id)});
    const kavo::CancelToken cancel = served->reply.cancel_token();
    if (call.request.method == "embed") {
        auto params = methods::check_embed(state, call.request.params);
        if (!params) {
            served->answer(std::unexpected(std::move(params.error())));
            return std::nullopt;
        }
        const EmbedderModel model = params->model;
        std::vector<std::string> texts = std::move(params->texts);
        serving::InferenceService::EmbedDone done = [served, params = std::move(*params)](
                                                        kavo::Result<serving::EmbedOutput> out) mutable {
            if (!out) return served->answer(methods::embed_outcome(params, kavo::fail(std::move(out.error()))));
            served->answer(methods::embed_outcome(params, std::move(out->vectors)), std::pair(params.model, out->tokens));
        };
        if (ctx.service->embed(model, std::move(texts), cancel, done, admitted)) return std::nullopt;
    } else {
        auto params = methods::check_rerank(state, call.request.params);
        if (!params) {
            served->answer(std::unexpected(std::move(params.error())));
            return std::nullopt;
        }
        std::string query = std::move(params->query);
        auto docs = std::move(params->docs);
        serving::InferenceService::RerankDone done =
            [served, params = std::move(*params)](kavo::Result<std::vector<kavo_embedder_lib::types::Hit>> hits) {
                served->answer(methods::rerank_outcome(params, hits));
            };
        if (ctx.service->rerank(std::move(query), std::move(docs), cancel, done, admitted)) return std::nullopt;
    }
    return std::move(served->reply);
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

    if (!ctx.service ||
        (req.body.size() <= kInlineParseBytes && rpc::values_at_most(req.body) <= kInlineParseValues)) {
        auto call = parse_call(req.body, client_address(req));
        if (auto* answer = std::get_if<RpcExchange>(&call)) return finish(ctx, meter, std::move(*answer));
        Call& parsed = std::get<Call>(call);
        meter.set_endpoint(metrics::rpc_endpoint(parsed.request.method));
        // A call its checks refuse never reaches a model: answered here, as dispatch answers it.
        if (!ctx.service || !runs_in_pool(parsed.request.method) || !reaches_model(state_of(ctx), parsed.request))
            return finish(ctx, meter, run_call(state_of(ctx), ctx.metrics.get(), std::move(parsed), {}));
        nlohmann::json id = parsed.request.id;
        auto back = serve(ctx, serving::PendingReply(std::move(later), meter), std::move(parsed), false);
        if (!back) return std::nullopt;
        // Not queued: the way back returns to the caller, which answers now.
        later = std::move(*back).take_back();
        meter.finish(metrics::Outcome::Busy);
        return busy_reply(std::move(id), ctx.service->max_waiting());
    }

    // A large body is parsed by the inference threads, then run there.
    serving::PoolWork work = [ctx, body = req.take_body(), client = client_address(req)](
                                 serving::PendingReply reply) mutable {
        auto call = parse_call(body, std::move(client));
        std::string().swap(body);
        if (auto* answer = std::get_if<RpcExchange>(&call)) return send_exchange(ctx, reply, std::move(*answer));
        Call& parsed = std::get<Call>(call);
        reply.meter().set_endpoint(metrics::rpc_endpoint(parsed.request.method));
        if (!runs_in_pool(parsed.request.method)) {
            const kavo::CancelToken cancel = reply.cancel_token();
            return send_exchange(ctx, reply, run_call(state_of(ctx), ctx.metrics.get(), std::move(parsed), cancel));
        }
        (void)serve(ctx, std::move(reply), std::move(parsed), true);  // already admitted: never refused
    };
    return serving::answer_on_pool(
        *ctx.service, later, std::move(work),
        [](std::size_t max_waiting) { return busy_reply(nullptr, max_waiting); }, meter);
}

}  // namespace kavo_embedderd
