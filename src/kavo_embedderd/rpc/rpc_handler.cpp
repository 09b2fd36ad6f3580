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
#include "kavo_embedderd/rpc/client_address.hpp"
#include "kavo_embedderd/rpc/dispatch.hpp"
#include "kavo_embedderd/rpc/inference_pool.hpp"
#include "kavo_embedderd/rpc/pool_call.hpp"
#include "kavo_embedderd/rpc/usage_record.hpp"

namespace kavo_embedderd {

namespace rpc = kavo_embedder_lib::rpc;
namespace ml = kavo_embedder_lib::ml;

namespace {

// Bodies up to this size and this many values are parsed on the I/O thread;
// others are parsed by the pool, so that a flood of costly bodies cannot hold
// up health probes. Building values is what costs (256 KiB of empty objects
// took milliseconds); a body of few values is read at the pace it arrives.
// Only calls parsed here can share a run with micro-batching.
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


// An embed call that may share its session runs with other embed calls to the
// same int8 model queued at the same time (micro-batching): the texts of the group
// go through the embedder as one list and each call gets its own vectors back,
// in its own order. What the caller sees is what dispatch would have answered.
class SharedEmbed final : public GroupJob {
public:
    SharedEmbed(AppCtx ctx, metrics::RequestMeter meter, kavo::http::Responder& later, Call call,
                methods::EmbedParams params, std::shared_ptr<const ml::OnnxEmbedder> embedder)
        : ctx_(std::move(ctx)),
          meter_(meter),
          later_(std::move(later)),
          call_(std::move(call)),
          params_(std::move(params)),
          embedder_(std::move(embedder)) {
        // At most one token per byte, plus the two special tokens, up to the cut.
        for (const auto& t : params_.texts) weight_ += std::min(embedder_->max_length(), t.size() + 2);
    }

    const void* group_key() const override { return embedder_.get(); }
    std::size_t group_weight() const override { return weight_; }

    // The way back, for the caller to answer busy when the pool refused the job.
    kavo::http::Responder& later() { return later_; }

    void run_group(std::span<const std::unique_ptr<GroupJob>> group) override {
        std::vector<SharedEmbed*> live;
        std::vector<std::string> texts;
        for (const auto& job : group) {
            auto* call = static_cast<SharedEmbed*>(job.get());  // one key, one kind of job
            // Nobody waits for this one any more: it takes no part in the run.
            if (call->later_.cancel_token().cancelled()) {
                call->meter_.finish(metrics::Outcome::Cancelled);
                call->later_.dismiss();
                continue;
            }
            live.push_back(call);
            texts.insert(texts.end(), call->params_.texts.begin(), call->params_.texts.end());
        }
        if (live.empty()) return;
        // A call alone keeps its own way to stop between runs; a shared run
        // finishes for the calls still waiting on it.
        const kavo::CancelToken cancel = live.size() == 1 ? live[0]->later_.cancel_token() : kavo::CancelToken{};
        const auto started = std::chrono::steady_clock::now();
        auto vectors = embedder_->embed(texts, cancel);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        std::size_t at = 0;
        for (SharedEmbed* call : live) {
            const std::size_t n = call->params_.texts.size();
            auto own = [&]() -> kavo::Result<std::vector<ml::Embedding>> {
                if (!vectors) return kavo::fail(vectors.error());
                auto first = vectors->begin() + static_cast<std::ptrdiff_t>(at);
                return std::vector<ml::Embedding>(std::make_move_iterator(first),
                                                  std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
            }();
            at += n;
            call->answer(own, elapsed);
        }
    }

private:
    void answer(const kavo::Result<std::vector<ml::Embedding>>& vectors, std::chrono::nanoseconds elapsed) {
        DispatchFacts facts;
        facts.client = std::move(call_.client);
        facts.method = call_.request.method;
        facts.tokens_in = tokens_in(call_.request.method, call_.request.params);
        facts.elapsed = elapsed;
        facts.finished = std::chrono::system_clock::now();
        rpc::MethodOutcome outcome = methods::embed_outcome(params_, vectors);
        rpc::JsonRpcResponse response =
            outcome ? rpc::success_response(std::move(call_.request.id), std::move(*outcome))
                    : rpc::JsonRpcResponse{std::move(call_.request.id), std::nullopt, std::move(outcome.error())};
        const std::optional<methods::EmbedParams> counted =
            ctx_.metrics ? std::optional(std::move(params_)) : std::nullopt;
        const kavo::CancelToken cancel = later_.cancel_token();
        later_.send(finish(ctx_, meter_,
                           exchange_of(state_of(ctx_), ctx_.metrics.get(), std::move(facts), response, counted, cancel)));
    }

    AppCtx ctx_;
    metrics::RequestMeter meter_;
    kavo::http::Responder later_;
    Call call_;
    methods::EmbedParams params_;
    std::shared_ptr<const ml::OnnxEmbedder> embedder_;
    std::size_t weight_ = 0;
};

// The call as a job that may share its run, when it is an embed call that will
// reach its model; otherwise nothing, and the call runs as any other.
std::unique_ptr<SharedEmbed> shareable(const AppCtx& ctx, const metrics::RequestMeter& meter,
                                       kavo::http::Responder& later, Call& call) {
    if (call.request.method != "embed" || !ctx.pool || !ctx.pool->groups()) return nullptr;
    const EmbedderdState& state = state_of(ctx);
    auto params = methods::read_embed_params(call.request.params);
    if (!params || params->texts.empty() || params->texts.size() > state.max_inputs) return nullptr;
    // Full-precision vectors stay bit for bit those of a call alone only while
    // no other row widens its runs (a wider run changes the last bits), so only
    // the int8 models share: their vectors already depend on the whole run,
    // activations being quantised per run.
    if (!kavo_embedder_lib::config::is_int8(params->model)) return nullptr;
    const auto it = state.embedders.find(params->model);
    if (it == state.embedders.end() || !it->second) return nullptr;
    return std::make_unique<SharedEmbed>(ctx, meter, later, std::move(call), std::move(*params), it->second);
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
    if (!ctx.pool ||
        (req.body.size() <= kInlineParseBytes && rpc::values_at_most(req.body) <= kInlineParseValues)) {
        auto call = parse_call(req.body, client_address(req));
        if (auto* answer = std::get_if<RpcExchange>(&call)) return finish(ctx, meter, std::move(*answer));
        Call& parsed = std::get<Call>(call);
        meter.set_endpoint(metrics::rpc_endpoint(parsed.request.method));
        if (!ctx.pool || !runs_in_pool(parsed.request.method))
            return finish(ctx, meter, run_call(state_of(ctx), ctx.metrics.get(), std::move(parsed), {}));
        nlohmann::json id = parsed.request.id;
        if (auto job = shareable(ctx, meter, later, parsed)) {
            SharedEmbed& queued = *job;
            std::unique_ptr<GroupJob> group_job = std::move(job);
            if (ctx.pool->try_submit(group_job)) return std::nullopt;
            // Not queued: the way back returns to the caller, which answers now.
            later = std::move(queued.later());
            group_job.reset();
            meter.finish(metrics::Outcome::Busy);
            return busy_reply(std::move(id), ctx.pool->max_waiting());
        }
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
