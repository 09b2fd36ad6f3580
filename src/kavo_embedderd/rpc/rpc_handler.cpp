#include "kavo_embedderd/rpc/rpc_handler.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kavo_embedder_lib/jsonrpc_wire/request_reader.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/response_writer.hpp"
#include "kavo_embedderd/rpc/dispatch.hpp"
#include "kavo_embedderd/rpc/method_table.hpp"
#include "kavo_embedderd/rpc/model_call.hpp"
#include "kavo_embedderd/rpc/usage_record.hpp"
#include "kavo_embedderd/serving/client_address.hpp"
#include "kavo_embedderd/serving/inference_service.hpp"
#include "kavo_embedderd/serving/pool_route.hpp"

namespace kavo::embedderd::rpc {

namespace wire = kavo::jsonrpc_wire;

namespace {

// Bodies up to this size and this many values are parsed on the I/O thread;
// others are parsed by the pool, so that a flood of costly bodies cannot hold
// up health probes. Building values is what costs (256 KiB of empty objects
// took milliseconds); a body of few values is read at the pace it arrives.
constexpr std::size_t INLINE_PARSE_BYTES = 256 * 1024;
constexpr std::size_t INLINE_PARSE_VALUES = 256;

kavo::http::Response json_reply(const wire::JsonRpcResponse& response) {
    kavo::http::Response reply;
    reply.status = 200;
    reply.content_type = "application/json";
    reply.body = wire::serialize(response);
    return reply;
}

metrics::Outcome outcome_of_error(std::int32_t code) {
    switch (code) {
        case wire::SERVER_BUSY: return metrics::Outcome::Busy;
        case wire::PARSE_ERROR:
        case wire::INVALID_REQUEST:
        case wire::METHOD_NOT_FOUND:
        case wire::INVALID_PARAMS:
        case wire::MODEL_NOT_AVAILABLE: return metrics::Outcome::Invalid;
        default: return metrics::Outcome::Error;
    }
}

// How an answer counts: cancelled once the client has gone (nobody gets it),
// else by its error.
metrics::Outcome outcome_of(const wire::JsonRpcResponse& response, const kavo::CancelToken& cancel) {
    if (cancel.cancelled()) return metrics::Outcome::Cancelled;
    return response.error ? outcome_of_error(response.error->code) : metrics::Outcome::Ok;
}

RpcExchange refused(std::int32_t code, std::string message) {
    return RpcExchange{json_reply(wire::error_response(nullptr, code, std::move(message))), std::nullopt,
                       outcome_of_error(code)};
}

// The answer when the body cannot be taken as a call.
std::optional<RpcExchange> check_body(kavo::http::BodyStatus status) {
    switch (status) {
        case kavo::http::BodyStatus::Complete: return std::nullopt;
        case kavo::http::BodyStatus::ReadFailed: break;
        case kavo::http::BodyStatus::TooLarge: return refused(wire::INVALID_REQUEST, "request body too large");
        case kavo::http::BodyStatus::Refused:
            return refused(
                wire::SERVER_BUSY,
                "server busy: too many request bodies or unread answers held at once "
                "(KAVO_EMBEDDERD_MAX_BUFFERED_BYTES, KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES); try again later");
    }
    return refused(wire::INVALID_REQUEST, "failed to read request body");
}

// What the answer of a call needs, whenever its outcome comes.
struct CallRecord {
    nlohmann::json id;
    DispatchFacts facts;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // The exchange for the call's outcome: its reply, its usage record and how
    // it counts (cancelled once nobody waits). The tokens an answered call's
    // embedder saw are counted in `counts` under its model.
    RpcExchange exchange(CallOutcome done, metrics::RequestMetrics* counts, const kavo::CancelToken& cancel) && {
        const wire::JsonRpcResponse response = wire::outcome_response(std::move(id), std::move(done.outcome));
        facts.elapsed = std::chrono::steady_clock::now() - started;
        facts.finished = std::chrono::system_clock::now();
        if (counts && done.tokens && response.result) counts->add_tokens(done.tokens->model, done.tokens->tokens);
        const metrics::Outcome counted = outcome_of(response, cancel);
        usage_log::UsageLogEntry entry = build_usage_entry(std::move(facts), response);
        return RpcExchange{json_reply(response), std::move(entry), counted};
    }
};

// A request read, parsed and looked up in the method table, its params
// checked: its answer already, or its model's work.
struct Call {
    CallRecord record;
    metrics::Endpoint endpoint = metrics::Endpoint::RpcOther;
    PreparedCall prepared;

    bool needs_model() const { return std::holds_alternative<ModelCallPtr>(prepared); }
};

std::variant<Call, RpcExchange> read_call(const EmbedderdState& state, std::string_view body, std::string client) {
    auto parsed = wire::parse_request(body);
    if (!parsed) return refused(wire::PARSE_ERROR, "Parse error: " + parsed.error().message());
    const MethodSpec* spec = find_method(parsed->method);
    Call call;
    call.record.facts.client = std::move(client);
    call.record.facts.method = parsed->method;
    call.record.facts.tokens_in = spec ? spec->words_in(parsed->params) : 0;
    if (spec) call.endpoint = spec->endpoint;
    call.record.started = std::chrono::steady_clock::now();
    call.prepared = prepare_call(state, spec, *parsed);
    call.record.id = std::move(parsed->id);
    return call;
}

// Answers a call on this thread, running its model here if it needs one.
RpcExchange answer_here(const EmbedderdState& state, metrics::RequestMetrics* counts, Call call,
                        const kavo::CancelToken& cancel) {
    CallOutcome done = finish_here(state, call.record.facts.method, std::move(call.prepared), cancel);
    return std::move(call.record).exchange(std::move(done), counts, cancel);
}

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
    return json_reply(wire::error_response(
        std::move(id), wire::SERVER_BUSY,
        fmt::format("server busy: {} calls already waiting (KAVO_EMBEDDERD_MAX_QUEUED_CALLS); try again later",
                    max_waiting)));
}

// Answers through the reply, with the exchange's usage record and outcome.
void send_exchange(const AppCtx& ctx, serving::PendingReply& reply, RpcExchange exchange) {
    if (exchange.usage) usage_log::emit(ctx.proc, std::move(*exchange.usage));
    reply.send(std::move(exchange.response), exchange.outcome);
}

// A call the serving layer runs, answered once its outcome is in.
struct ServedCall {
    AppCtx ctx;
    serving::PendingReply reply;
    CallRecord record;

    void answer(CallOutcome done) {
        const kavo::CancelToken cancel = reply.cancel_token();
        send_exchange(ctx, reply, std::move(record).exchange(std::move(done), ctx.metrics.get(), cancel));
    }
};

// Hands a call's model work to the serving layer, which answers it from there.
// Gives the reply back when the queue is full (never for `admitted` work).
std::optional<serving::PendingReply> serve(const AppCtx& ctx, serving::PendingReply reply, Call call, bool admitted) {
    ModelCallPtr work = std::get<ModelCallPtr>(std::move(call.prepared));
    auto served = std::make_shared<ServedCall>(
        ServedCall{.ctx = ctx, .reply = std::move(reply), .record = std::move(call.record)});
    const kavo::CancelToken cancel = served->reply.cancel_token();
    if (work->queue(
            *ctx.service, cancel, [served](CallOutcome done) { served->answer(std::move(done)); }, admitted))
        return std::nullopt;
    return std::move(served->reply);
}

}  // namespace

RpcExchange handle_rpc_request(const EmbedderdState& state, const kavo::http::Request& req) {
    if (auto answer = check_body(req.body_status)) return std::move(*answer);
    auto call = read_call(state, req.body, serving::client_address(req));
    if (auto* answer = std::get_if<RpcExchange>(&call)) return std::move(*answer);
    return answer_here(state, nullptr, std::move(std::get<Call>(call)), {});
}

std::optional<kavo::http::Response> rpc_handler(const AppCtx& ctx, const kavo::http::Request& req,
                                                kavo::http::Responder& later) {
    metrics::RequestMeter meter(ctx.metrics.get(), metrics::Endpoint::RpcOther);
    if (auto answer = check_body(req.body_status)) return finish(ctx, meter, std::move(*answer));

    if (!ctx.service ||
        (req.body.size() <= INLINE_PARSE_BYTES && wire::values_at_most(req.body) <= INLINE_PARSE_VALUES)) {
        auto read = read_call(state_of(ctx), req.body, serving::client_address(req));
        if (auto* answer = std::get_if<RpcExchange>(&read)) return finish(ctx, meter, std::move(*answer));
        Call& call = std::get<Call>(read);
        meter.set_endpoint(call.endpoint);
        // A call that needs no model, its checks' refusal among them, is answered here.
        if (!ctx.service || !call.needs_model())
            return finish(ctx, meter, answer_here(state_of(ctx), ctx.metrics.get(), std::move(call), {}));
        nlohmann::json id = call.record.id;
        auto back = serve(ctx, serving::PendingReply(std::move(later), meter), std::move(call), false);
        if (!back) return std::nullopt;
        // Not queued: the way back returns to the caller, which answers now.
        later = std::move(*back).take_back();
        meter.finish(metrics::Outcome::Busy);
        return busy_reply(std::move(id), ctx.service->max_waiting());
    }

    // A large body is parsed by the inference threads, then run there.
    serving::PoolWork work = [ctx, body = req.take_body(),
                              client = serving::client_address(req)](serving::PendingReply reply) mutable {
        auto read = read_call(state_of(ctx), body, std::move(client));
        std::string().swap(body);
        if (auto* answer = std::get_if<RpcExchange>(&read)) return send_exchange(ctx, reply, std::move(*answer));
        Call& call = std::get<Call>(read);
        reply.meter().set_endpoint(call.endpoint);
        if (!call.needs_model()) {
            const kavo::CancelToken cancel = reply.cancel_token();
            return send_exchange(ctx, reply, answer_here(state_of(ctx), ctx.metrics.get(), std::move(call), cancel));
        }
        (void)serve(ctx, std::move(reply), std::move(call), true);  // already admitted: never refused
    };
    return serving::answer_on_pool(
        *ctx.service, later, std::move(work), [](std::size_t max_waiting) { return busy_reply(nullptr, max_waiting); },
        meter);
}

}  // namespace kavo::embedderd::rpc
