/*
 * Joins the HTTP layer to the models for the list, embeddings and rerank routes. A model route
 * first turns away a body that was not read whole, then returns work that parses the JSON, opens a
 * usage record and calls the route's member of the shared state. That member checks the request
 * and runs the model, through the service or on the current thread, and both ways end in the same
 * finishing lambda. Reply and record travel together by move, because whoever finishes the call
 * needs both. Handlers share ownership of the state, so they may outlive the object that made
 * them.
 */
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
#include "kavo_embedderd/serving/inference_service.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"
#include "log/log.hpp"

namespace kavo::embedderd::openai {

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
    // Set before the log call below, so the right message still goes out when logging itself
    // throws for want of memory.
    bool out_of_memory = false;
    try {
        try {
            // Rethrows the exception being handled in order to sort it by type. With no exception
            // in flight this would end the process, hence the need for a catch block around the
            // call.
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
    // The clock member starts as the record is built, after the words argument has been counted,
    // so neither parsing nor counting is part of the duration. Moving the record keeps that start
    // time, and the duration therefore spans any wait for the model.
    UsageRecord(std::string_view method, std::string client, std::uint64_t words) {
        entry_.method = std::string(method);
        entry_.src_ipv6 = std::move(client);
        entry_.tokens_in = words;
    }

    // Reads success from the answer's status, so the answer must still be whole. The entry is
    // moved out at the end, which uses the record up.
    void emit(const std::shared_ptr<kavo::proc_client::ProcClient>& proc, const Response& answer, std::uint64_t items) {
        const auto now = std::chrono::system_clock::now();
        const bool ok = answer.status == 200;
        // Clamped at zero before the cast: a clock set before 1970 gives a negative count, which
        // would turn into a huge unsigned number.
        entry_.ts_ms = static_cast<unsigned __int128>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
        entry_.duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
        // Three vectors give 3 here and 3 in tokens_out; three rerank hits give 3 here and 0
        // there. An error gives 0 in both, whatever items says.
        entry_.embeddings_processed = ok ? items : 0;
        entry_.tokens_out = ok && entry_.method == "embed" ? items : 0;
        entry_.status = ok ? "ok" : "err";
        usage_log::emit(proc, std::move(entry_));
    }

private:
    usage_log::UsageLogEntry entry_;
    // A steady clock, so a change of the system time during a call cannot distort its duration.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

// Held through shared pointers by the handlers and by calls still under way, and read through
// const pointers once it is built. Only `self` is filled in after construction.
struct Routes::Shared {
    std::shared_ptr<const EmbedderdState> state;
    std::shared_ptr<kavo::proc_client::ProcClient> proc;
    std::shared_ptr<metrics::RequestMetrics> counts;
    std::shared_ptr<serving::InferenceService> service;
    std::int64_t created;

    const EmbedderdState& models() const {
        // Stands in when no state was given, so callers can use the reference without a null test.
        static const EmbedderdState none;
        return state ? *state : none;
    }

    // Answers and records one request.
    void answer(serving::PendingReply& reply, UsageRecord& record, Response answer, std::uint64_t items) const {
        // Recording comes first because it reads the status of the answer, which the next line
        // moves away.
        record.emit(proc, answer, items);
        reply.send(std::move(answer));
    }

    // Checks the request, then gets vectors and a token count from the model. Each path ends in
    // `answer`, so a request refused by the checks leaves a usage record too, with status "err"
    // and no items.
    void embed(const nlohmann::json& body, serving::PendingReply reply, UsageRecord record) const {
        auto request = read_embeddings_request(body, models(), models().max_inputs);
        if (!request) return answer(reply, record, error_response(request.error()), 0);
        // Copied out because the finishing lambda may run after this function has returned and
        // `request` is gone; the texts are moved to the service separately.
        const EmbedderModel model = request->model;
        const bool base64 = request->base64;
        // Takes reply and record as arguments instead of capturing them, so the direct path and
        // the service's callback can share it. Holding `self` keeps the shared state alive until
        // the call is finished.
        auto finish = [self = shared_from_this_(), model, base64](serving::PendingReply& reply, UsageRecord& record,
                                                                  kavo::Result<serving::EmbedOutput> out) {
            try {
                if (!out)
                    return self->answer(reply, record, error_response(inference_failed(out.error().message())), 0);
                // Scaled in place before the JSON is written. A failed call has already returned,
                // so its tokens do not reach the metrics.
                for (auto& v : out->vectors) normalise(v);
                if (self->counts) self->counts->add_tokens(model, out->tokens);
                const std::size_t items = out->vectors.size();
                self->answer(reply, record,
                             json_answer(embeddings_json(model_id(model), out->vectors, base64, out->tokens)), items);
            } catch (...) {
                self->answer(reply, record, failure_answer("/v1/embeddings"), 0);
            }
        };
        if (!service) {
            // The lookup relies on the check above, which accepts only a loaded model; at() throws
            // for a variant that is not in the map.
            const auto& embedder = *models().embedders.at(model);
            auto vectors = embedder.embed(request->texts, reply.cancel_token());
            auto tokens = count_tokens(embedder, request->texts);
            if (!vectors || !tokens) {
                // If both steps failed, the embedding error is the one reported.
                const kavo::Error& why = !vectors ? vectors.error() : tokens.error();
                return finish(reply, record, kavo::fail(why));
            }
            return finish(reply, record, serving::EmbedOutput{.vectors = std::move(*vectors), .tokens = *tokens});
        }
        // Fetched before the callback below takes the reply by move; afterwards this local no
        // longer holds it.
        const kavo::CancelToken cancel = reply.cancel_token();
        // Mutable because finishing changes the reply and the record held in the closure. They are
        // handed over for good, so nothing after this line may use the local ones.
        serving::InferenceService::EmbedDone done = [finish, reply = std::move(reply), record = std::move(record)](
                                                        kavo::Result<serving::EmbedOutput> out) mutable {
            finish(reply, record, std::move(out));
        };
        // This work was admitted when its body was queued: the call is never refused.
        (void)service->embed(model, std::move(request->texts), cancel, done, true);
    }

    // Follows the same path as `embed`, with hits in place of vectors. No tokens are added to the
    // metrics here.
    void rerank(const nlohmann::json& body, serving::PendingReply reply, UsageRecord record) const {
        auto request = read_rerank_request(body, models(), models().max_inputs);
        if (!request) return answer(reply, record, error_response(request.error()), 0);
        // Shared because the request is needed twice: by the model for its query and documents,
        // and by the finishing lambda for top_n and the texts to echo. It has to outlive this
        // function when the service answers later.
        auto checked = std::make_shared<RerankRequest>(std::move(*request));
        auto finish = [self = shared_from_this_(), checked](serving::PendingReply& reply, UsageRecord& record,
                                                            kavo::Result<std::vector<kavo::ml::Hit>> hits) {
            try {
                if (!hits)
                    return self->answer(reply, record, error_response(inference_failed(hits.error().message())), 0);
                // With 10 hits, a top_n of 3 keeps 3, a top_n of 20 keeps 10, an absent one keeps
                // 10, and 0 gives an empty result list. The comparison is made in 64 bits, so a
                // huge top_n is cut to the number of hits and never narrowed first.
                const std::size_t kept = std::min<std::uint64_t>(checked->top_n.value_or(hits->size()), hits->size());
                // Takes the front of the list without copying, which is right only because the
                // hits arrive best first.
                const std::span<const kavo::ml::Hit> best(hits->data(), kept);
                self->answer(reply, record, json_answer(rerank_json(random_id(), *checked, best)), kept);
            } catch (...) {
                self->answer(reply, record, failure_answer("/v1/rerank"), 0);
            }
        };
        if (!service) {
            // The pointer is not tested here: the request check has already answered 404 if no
            // reranker is loaded.
            auto hits = models().reranker->rerank(checked->query, checked->docs, reply.cancel_token());
            return finish(reply, record, std::move(hits));
        }
        const kavo::CancelToken cancel = reply.cancel_token();
        serving::InferenceService::RerankDone done = [finish, reply = std::move(reply), record = std::move(record)](
                                                         kavo::Result<std::vector<kavo::ml::Hit>> hits) mutable {
            finish(reply, record, std::move(hits));
        };
        (void)service->rerank(checked->query, checked->docs, cancel, done, true);
    }

    std::shared_ptr<const Shared> shared_from_this_() const { return self.lock(); }
    // Weak, because an owning pointer to itself would keep the object alive for ever. Locking it
    // succeeds while a handler or a pending call owns the object, as one does whenever these
    // members run.
    std::weak_ptr<const Shared> self;
};

namespace {

using Run = void (Routes::Shared::*)(const nlohmann::json&, serving::PendingReply, UsageRecord) const;
using Words = std::uint64_t (*)(const nlohmann::json&);

// The shape both model routes share: refuse a body not read whole at once; on
// an inference thread, parse it (no record for text that is not JSON, as for
// JSON-RPC), check it and hand it to its model; answer and record. Whatever
// fails, the answer is the route's error object.
StepHandler model_route(std::shared_ptr<const Routes::Shared> shared, std::string_view path, std::string_view method,
                        Run run, Words words) {
    // Two closures, one per stage: the outer runs for each request and can answer at once, the
    // inner owns the body and the client name and does the slow work later. Each has its own
    // catch, since an exception in the inner one is thrown after the outer has returned. The path
    // and method are views, so they must refer to text that outlives the handler, such as
    // literals.
    return [shared = std::move(shared), path, method, run, words](const Request& req, std::string client) -> Step {
        try {
            if (auto read = check_body_read(req.body_status); !read) return error_response(read.error());
            return serving::PoolWork([shared, path, method, run, words, client = std::move(client),
                                      body = req.take_body()](serving::PendingReply reply) mutable {
                try {
                    auto parsed = parse_body(body);
                    // Swapping with an empty string releases the buffer, where clear() could keep
                    // its capacity. The parsed tree owns its strings, so the raw text need not
                    // take up memory while the model runs.
                    std::string().swap(body);
                    if (!parsed) return reply.send(error_response(parsed.error()));
                    // Made before the request is checked, so a refused request is still recorded
                    // with its input words.
                    UsageRecord record(method, std::move(client), words(*parsed));
                    ((*shared).*run)(*parsed, std::move(reply), std::move(record));
                } catch (...) {
                    // Unless the reply went on with the call, which then answers it.
                    if (reply.answerable()) reply.send(failure_answer(path));
                }
            });
        } catch (...) {
            return failure_answer(path);
        }
    };
}

}  // namespace

Routes::Routes(std::shared_ptr<const EmbedderdState> state, std::shared_ptr<kavo::proc_client::ProcClient> proc,
               std::shared_ptr<metrics::RequestMetrics> counts, std::shared_ptr<serving::InferenceService> service) {
    auto shared = std::make_shared<Shared>(Shared{.state = std::move(state),
                                                  .proc = std::move(proc),
                                                  .counts = std::move(counts),
                                                  .service = std::move(service),
                                                  .created = unix_seconds(std::chrono::system_clock::now()),
                                                  .self = {}});
    // Must follow make_shared, since a weak pointer needs an existing owner. Until it is set, the
    // finishing lambdas would capture a null `self`.
    shared->self = shared;
    shared_ = std::move(shared);
}

kavo::http::Handler Routes::models() const {
    return [shared = shared_](const Request&) {
        try {
            // The creation time was fixed when the routes were built, so repeated calls report the
            // same value for each model.
            return json_answer(models_list(shared->models(), shared->created));
        } catch (...) {
            return failure_answer("/v1/models");
        }
    };
}

StepHandler Routes::embeddings() const {
    // The name "embed" also steers the usage record, which fills tokens_out for that method alone;
    // the path is used in log lines.
    return model_route(shared_, "/v1/embeddings", "embed", &Shared::embed, input_words);
}

StepHandler Routes::rerank() const {
    return model_route(shared_, "/v1/rerank", "rerank", &Shared::rerank, rerank_words);
}

Response not_ready_handler(const Request&) { return not_ready(); }

}  // namespace kavo::embedderd::openai
