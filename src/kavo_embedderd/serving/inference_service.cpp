/*
 * Turns embed and rerank calls into lane calls for the run scheduler and turns the scheduler's
 * rows back into the callers' result types. The constructor gives each loaded model a lane, after
 * checking whether its outputs survive sharing a run. Each later call is split into two closures:
 * `prepare` tokenises on a pool thread, and `done` converts the outputs and calls the caller back.
 * The lane tables are filled during construction and only read afterwards, so lookups take no
 * lock.
 */
#include "kavo_embedderd/serving/inference_service.hpp"

#include <utility>

#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedder_lib/ml/rank_hits.hpp"
#include "kavo_embedder_lib/ml/reranker.hpp"
#include "kavo_embedderd/serving/share_probe.hpp"
#include "log/log.hpp"

namespace kavo::embedderd::serving {

namespace ml = kavo::ml;
namespace catalogue = kavo::catalogue;

namespace {

constexpr const char* LOG_TARGET = "kavo_embedderd::inference";

// Texts for the load-time sharing check: rows of clearly different lengths.
const std::vector<std::string> PROBE_TEXTS = {
    "what do cats eat?",
    "Cats are obligate carnivores: their bodies are built to get the nutrients they need from meat, and a "
    "balanced diet for a house cat is mostly animal protein with some fat, very few carbohydrates, water, and "
    "the vitamins and minerals that prey would supply in the wild, such as taurine and vitamin A.",
    "Stock markets fell sharply on Monday after the report.",
};

// The closure shares ownership of the model, so the lane can run it for as long as the scheduler
// keeps the function.
RunRows embedder_run(std::shared_ptr<const ml::OnnxEmbedder> embedder) {
    return [embedder = std::move(embedder)](tokenize::TokenMatrices& m) -> kavo::Result<RowOutputs> {
        return embedder->graph().run_rows(m);
    };
}

// One score per row; a graph that gives fewer leaves the last rows without one.
RunRows reranker_run(std::shared_ptr<const ml::OnnxReranker> reranker) {
    return [reranker = std::move(reranker)](tokenize::TokenMatrices& m) -> kavo::Result<RowOutputs> {
        auto values = reranker->graph().run_rows(m);
        if (!values) return kavo::fail(std::move(values.error()));
        RowOutputs out(m.batch);
        // The minimum also covers the opposite case: values beyond the batch are ignored instead
        // of being written past the end of `out`. Rows left empty here are the ones rerank's
        // callback skips.
        const std::size_t n = std::min(values->size(), m.batch);
        for (std::size_t i = 0; i < n; ++i) out[i].push_back((*values)[i]);
        return out;
    };
}

// The order of the checks matters: comparing outputs means running the model, so it comes last,
// once neither the setting nor quantisation has settled the answer. A probe that could not be
// tokenised counts as changed outputs, which keeps the lane unshared.
Sharing decide(const ServingSettings& settings, bool int8, const RunRows& run,
               const kavo::Result<tokenize::TokenRows>& probe) {
    if (!settings.share_runs) return Sharing::Off;
    if (int8) return Sharing::Int8;
    return probe && outputs_unchanged_in_wider_runs(run, *probe) ? Sharing::Exact : Sharing::ChangesOutputs;
}

std::string_view describe(Sharing s) {
    switch (s) {
        case Sharing::Off: return "each call runs alone (sharing is off)";
        case Sharing::Int8: return "shared across calls (activations quantised per run)";
        case Sharing::Exact: return "shared across calls (outputs bit-identical in wider runs)";
        case Sharing::ChangesOutputs: return "each call runs alone (outputs change in wider runs)";
    }
    // Serves only values outside the enum. With no default case in the switch, a compiler can warn
    // when an enumerator is added without a text.
    return "";
}

}  // namespace

// A null state gives a service without lanes: it still runs plain jobs, but answers embed and
// rerank calls with an error.
InferenceService::InferenceService(std::shared_ptr<const EmbedderdState> state, const ServingSettings& settings)
    : state_(std::move(state)), scheduler_(settings.threads, settings.max_waiting, settings.schedule) {
    if (!state_) return;
    for (const auto& [model, embedder] : state_->embedders) {
        if (!embedder) continue;
        RunRows run = embedder_run(embedder);
        const bool int8 = catalogue::is_int8(model);
        // For an int8 model the probe is not tokenised, because decide returns before it looks at
        // that argument; the error passed in its place is never read.
        const Sharing sharing =
            decide(settings, int8, run,
                   int8 ? kavo::Result<tokenize::TokenRows>(kavo::fail(std::string("not needed")))
                        : tokenize::encode_rows(embedder->tokenizer(), PROBE_TEXTS, embedder->max_length()));
        const std::string name(catalogue::variant_name(model));
        KLOG_INFO(LOG_TARGET, "[serving] {}: {}", name, describe(sharing));
        // decide only borrows `run`, so the function can be moved into the lane once the sharing
        // is known.
        const auto id = scheduler_.add_lane(
            LaneSpec{.name = name, .run = std::move(run), .shared = shares(sharing), .plan = settings.plan});
        embed_lanes_.emplace(model, LaneInfo{id, sharing});
    }
    if (state_->reranker) {
        RunRows run = reranker_run(state_->reranker);
        // The first probe text acts as the query, so the documents start at the second. The short
        // one added below keeps the row lengths far apart. The views stay valid because they point
        // at a static vector and a literal.
        std::vector<std::string_view> docs(PROBE_TEXTS.begin() + 1, PROBE_TEXTS.end());
        docs.push_back("Cats eat meat.");
        const Sharing sharing = decide(settings, false, run,
                                       tokenize::encode_pair_rows(state_->reranker->tokenizer(), PROBE_TEXTS.front(),
                                                                  docs, state_->reranker->max_length()));
        KLOG_INFO(LOG_TARGET, "[serving] reranker: {}", describe(sharing));
        const auto id = scheduler_.add_lane(
            LaneSpec{.name = "reranker", .run = std::move(run), .shared = shares(sharing), .plan = settings.plan});
        rerank_lane_ = LaneInfo{id, sharing};
    }
}

// An empty result means the model got no lane at construction, which is different from a lane that
// runs its calls alone.
std::optional<Sharing> InferenceService::sharing(EmbedderModel model) const {
    const auto it = embed_lanes_.find(model);
    if (it == embed_lanes_.end()) return std::nullopt;
    return it->second.sharing;
}

std::optional<Sharing> InferenceService::reranker_sharing() const {
    if (!rerank_lane_) return std::nullopt;
    return rerank_lane_->sharing;
}

// On a refusal `call` has not been moved from, as try_submit checks the queue limit before it
// takes anything. Admitted work skips that check.
bool InferenceService::submit(const LaneInfo& lane, LaneCall& call, bool admitted) {
    if (admitted) {
        scheduler_.submit_admitted(lane.id, std::move(call));
        return true;
    }
    return scheduler_.try_submit(lane.id, call);
}

bool InferenceService::embed(EmbedderModel model, std::vector<std::string> texts, kavo::CancelToken cancel,
                             EmbedDone& done, bool admitted) {
    const auto lane = embed_lanes_.find(model);
    // Without a state there is no map to search. The value-initialised iterator only supplies the
    // type, and the condition below tests `state_` before it would compare it.
    const auto embedder = state_ ? state_->embedders.find(model) : decltype(state_->embedders.end()){};
    if (lane == embed_lanes_.end() || !state_ || embedder == state_->embedders.end() || !embedder->second) {
        // Answered on the calling thread, and still true: the caller must not answer again,
        // because `done` has been used.
        done(kavo::fail("Embedder not available for " + std::string(catalogue::variant_name(model))));
        return true;
    }
    std::shared_ptr<const ml::OnnxEmbedder> model_ref = embedder->second;
    // The way back is moved into the call only once it is queued.
    auto answer = std::make_shared<EmbedDone>();
    LaneCall call{.prepare = [model_ref, texts = std::move(texts)]() -> kavo::Result<tokenize::TokenRows> {
                      return tokenize::encode_rows(model_ref->tokenizer(), texts, model_ref->max_length());
                  },
                  .done =
                      [answer](CallResult result) {
                          // Tokenising errors, failed runs and cancelled calls all arrive here,
                          // since the scheduler reports them through the same result.
                          if (!result.outputs) return (*answer)(kavo::fail(std::move(result.outputs.error())));
                          (*answer)(EmbedOutput{.vectors = std::move(*result.outputs), .tokens = result.tokens});
                      },
                  .cancel = std::move(cancel)};
    *answer = std::move(done);
    // The callback has to be in place before this line, because a pool thread may finish the call
    // before submit returns. After a true result `*answer` belongs to that thread.
    if (submit(lane->second, call, admitted)) return true;
    // Refused, so no thread has seen the call and the callback can go back to the caller. The
    // texts do not go back: they were moved into the call, and a retry has to supply them again.
    done = std::move(*answer);
    return false;
}

bool InferenceService::rerank(std::string query, std::vector<ml::RerankDoc> docs, kavo::CancelToken cancel,
                              RerankDone& done, bool admitted) {
    if (!rerank_lane_ || !state_ || !state_->reranker) {
        done(kavo::fail(std::string("Reranker not available")));
        return true;
    }
    // Both closures need the documents: `prepare` tokenises them and `done` ranks them. One shared
    // constant copy serves both and lives until the last closure is gone.
    struct Input {
        std::string query;
        std::vector<ml::RerankDoc> docs;
    };
    auto input = std::make_shared<const Input>(Input{std::move(query), std::move(docs)});
    std::shared_ptr<const ml::OnnxReranker> reranker = state_->reranker;
    auto answer = std::make_shared<RerankDone>();
    LaneCall call{.prepare = [reranker, input]() -> kavo::Result<tokenize::TokenRows> {
                      std::vector<std::string_view> texts;
                      texts.reserve(input->docs.size());
                      // These views point into `input`, which the closure holds, so they outlast
                      // the encoding.
                      for (const auto& d : input->docs) texts.emplace_back(d.text);
                      return tokenize::encode_pair_rows(reranker->tokenizer(), input->query, texts,
                                                        reranker->max_length());
                  },
                  .done =
                      [answer, input](CallResult result) {
                          if (!result.outputs) return (*answer)(kavo::fail(std::move(result.outputs.error())));
                          // A row the graph gave no score for is left out, as a call alone leaves it out.
                          std::vector<float> scores;
                          // Keeps the document index of each score, so a skipped row does not
                          // shift the ones after it. Outputs {0.9}, {}, {0.2} give scores 0.9 and
                          // 0.2 with rows 0 and 2.
                          std::vector<std::size_t> rows;
                          for (std::size_t r = 0; r < result.outputs->size(); ++r) {
                              if ((*result.outputs)[r].empty()) continue;
                              scores.push_back((*result.outputs)[r].front());
                              rows.push_back(r);
                          }
                          (*answer)(ml::rank_hits(input->docs, scores, rows));
                      },
                  .cancel = std::move(cancel)};
    *answer = std::move(done);
    // The same hand-over as in embed: `*answer` may be taken back only after a refusal.
    if (submit(*rerank_lane_, call, admitted)) return true;
    done = std::move(*answer);
    return false;
}

}  // namespace kavo::embedderd::serving
