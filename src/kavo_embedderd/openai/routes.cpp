#include "kavo_embedderd/openai/routes.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedder_lib/ml/reranker.hpp"
#include "kavo_embedderd/openai/api_error.hpp"
#include "kavo_embedderd/openai/embeddings.hpp"
#include "kavo_embedderd/openai/model_ids.hpp"
#include "kavo_embedderd/openai/request_body.hpp"
#include "kavo_embedderd/openai/rerank.hpp"
#include "kavo_embedderd/openai/token_count.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"
#include "logging/log.hpp"

namespace kavo_embedderd::openai {

namespace {

using kavo::http::Request;
using kavo::http::Response;

Response json_answer(std::string body) {
    Response r;
    r.status = 200;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

// The answer for an exception that escaped a route's work, to be called in its
// catch block: the route's own error object, never a bare status. In practice
// this is memory running out while a body is parsed or an answer is built.
Response failure_answer(std::string_view route) {
    bool out_of_memory = false;
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            KLOG_ERROR("kavo_embedderd::openai", "{} ran out of memory", route);
        } catch (const std::exception& e) {
            KLOG_ERROR("kavo_embedderd::openai", "{} failed: {}", route, e.what());
        } catch (...) {
            KLOG_ERROR("kavo_embedderd::openai", "{} failed with an unknown exception", route);
        }
    } catch (...) {
        // No memory for the log line: the client's answer comes first.
    }
    return error_response(internal_error(out_of_memory ? "internal error: out of memory" : "internal error"));
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One request's usage record, made the way the JSON-RPC methods make theirs:
// input words counted before the checks, the time spent from the checks to the
// answer, and the items (vectors or hits) in an answer that succeeded.
class UsageRecord {
public:
    UsageRecord(std::string_view method, std::string client, std::uint64_t words) {
        entry_.method = std::string(method);
        entry_.src_ipv6 = std::move(client);
        entry_.tokens_in = words;
    }

    void emit(const std::shared_ptr<kavo_embedder_lib::proc_client::ProcClient>& proc, const Response& answer,
              std::uint64_t items) {
        const auto now = std::chrono::system_clock::now();
        const bool ok = answer.status == 200;
        entry_.ts_ms = static_cast<unsigned __int128>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
        entry_.duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
        entry_.embeddings_processed = ok ? items : 0;
        entry_.tokens_out = ok && entry_.method == "embed" ? items : 0;
        entry_.status = ok ? "ok" : "err";
        usage_log::emit(proc, std::move(entry_));
    }

private:
    usage_log::UsageLogEntry entry_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

struct Routes::Shared {
    std::shared_ptr<const EmbedderdState> state;
    std::shared_ptr<kavo_embedder_lib::proc_client::ProcClient> proc;
    std::shared_ptr<metrics::RequestMetrics> counts;
    std::int64_t created;

    const EmbedderdState& models() const {
        static const EmbedderdState none;
        return state ? *state : none;
    }

    // The answer and the number of vectors in it.
    std::pair<Response, std::uint64_t> embed(const nlohmann::json& body, const kavo::CancelToken& cancel) const {
        auto request = read_embeddings_request(body, models(), models().max_inputs);
        if (!request) return {error_response(request.error()), 0};
        const auto& embedder = *models().embedders.at(request->model);
        auto prompt_tokens = count_tokens(embedder, request->texts);
        if (!prompt_tokens) return {error_response(inference_failed(prompt_tokens.error().message())), 0};
        auto vectors = embedder.embed(request->texts, cancel);
        if (!vectors) return {error_response(inference_failed(vectors.error().message())), 0};
        for (auto& v : *vectors) normalise(v);
        if (counts) counts->add_tokens(request->model, *prompt_tokens);
        return {json_answer(embeddings_json(model_id(request->model), *vectors, request->base64, *prompt_tokens)),
                vectors->size()};
    }

    // The answer and the number of hits in it.
    std::pair<Response, std::uint64_t> rerank(const nlohmann::json& body, const kavo::CancelToken& cancel) const {
        auto request = read_rerank_request(body, models(), models().max_inputs);
        if (!request) return {error_response(request.error()), 0};
        auto hits = models().reranker->rerank(request->query, request->docs, cancel);
        if (!hits) return {error_response(inference_failed(hits.error().message())), 0};
        const std::size_t kept = std::min<std::uint64_t>(request->top_n.value_or(hits->size()), hits->size());
        const std::span<const kavo_embedder_lib::types::Hit> best(hits->data(), kept);
        return {json_answer(rerank_json(random_id(), *request, best)), kept};
    }
};

namespace {

using Run = std::pair<Response, std::uint64_t> (Routes::Shared::*)(const nlohmann::json&,
                                                                   const kavo::CancelToken&) const;
using Words = std::uint64_t (*)(const nlohmann::json&);

// Parses, runs, answers and records one request, on the pool (no record for
// text that is not JSON, as for JSON-RPC). A failure of the run still gets
// its record.
Response answer(const Routes::Shared& shared, std::string_view path, std::string_view method, Run run, Words words,
                std::string client, std::string body, const kavo::CancelToken& cancel) {
    auto parsed = parse_body(body);
    std::string().swap(body);
    if (!parsed) return error_response(parsed.error());
    UsageRecord record(method, std::move(client), words(*parsed));
    std::pair<Response, std::uint64_t> outcome;
    try {
        outcome = (shared.*run)(*parsed, cancel);
    } catch (...) {
        outcome = {failure_answer(path), 0};
    }
    record.emit(shared.proc, outcome.first, outcome.second);
    return std::move(outcome.first);
}

// The shape both model routes share: refuse a body not read whole at once,
// else hand it to the pool. Whatever fails, the answer is the route's error
// object.
StepHandler model_route(std::shared_ptr<const Routes::Shared> shared, std::string_view path, std::string_view method,
                        Run run, Words words) {
    return [shared = std::move(shared), path, method, run, words](const Request& req, std::string client) -> Step {
        try {
            if (auto refusal = body_refusal(req.body_status)) return error_response(*refusal);
            return Work([shared, path, method, run, words, client = std::move(client), body = req.take_body()](
                            const kavo::CancelToken& cancel) mutable -> Response {
                try {
                    return answer(*shared, path, method, run, words, std::move(client), std::move(body), cancel);
                } catch (...) {
                    return failure_answer(path);
                }
            });
        } catch (...) {
            return failure_answer(path);
        }
    };
}

}  // namespace

Routes::Routes(std::shared_ptr<const EmbedderdState> state,
               std::shared_ptr<kavo_embedder_lib::proc_client::ProcClient> proc,
               std::shared_ptr<metrics::RequestMetrics> counts)
    : shared_(std::make_shared<const Shared>(Shared{std::move(state), std::move(proc), std::move(counts),
                                                    unix_seconds(std::chrono::system_clock::now())})) {}

kavo::http::Handler Routes::models() const {
    return [shared = shared_](const Request&) {
        try {
            return json_answer(models_list(shared->models(), shared->created));
        } catch (...) {
            return failure_answer("/v1/models");
        }
    };
}

StepHandler Routes::embeddings() const {
    return model_route(shared_, "/v1/embeddings", "embed", &Shared::embed, input_words);
}

StepHandler Routes::rerank() const { return model_route(shared_, "/v1/rerank", "rerank", &Shared::rerank, rerank_words); }

Response not_ready_handler(const Request&) { return not_ready(); }

}  // namespace kavo_embedderd::openai
