/*
 * Opens an ONNX session, settles at load which inputs to feed and which outputs to ask for, and
 * then turns tokens into scores. The score overloads differ only in the token form and in how the
 * policy is given; they meet in score_plan, which plans sub-batches, has run_rows score the
 * matrices of each, and puts the values back at their original rows. When for_each_run reports an
 * error the whole call fails, without partial scores. The run counter is the only member that the
 * scoring methods write.
 */
#include "kavo_embedder_lib/ml/scoring_graph.hpp"

#include <algorithm>
#include <optional>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/open_session.hpp"
#include "kavo_embedder_lib/ml/token_inputs.hpp"

namespace kavo::ml {

namespace {

constexpr const char* NO_OUTPUT = "Could not extract output tensor from reranker";

}  // namespace

ScoringGraph::ScoringGraph(ModelSession session, bool with_token_type_ids, std::vector<std::string> wanted)
    : session_(std::move(session)), with_token_type_ids_(with_token_type_ids), wanted_(std::move(wanted)) {}

kavo::Result<std::unique_ptr<ScoringGraph>> ScoringGraph::load(const std::string& model_path,
                                                               const SessionSettings& settings) {
    auto session = open_session(model_path, settings);
    if (!session) return kavo::fail(std::move(session.error()));
    auto input_names = ort::input_names(*session);
    if (!input_names) return kavo::fail(std::move(input_names.error()));
    auto output_names = ort::output_names(*session);
    if (!output_names) return kavo::fail(std::move(output_names.error()));

    // ONNX Runtime rejects an input name the graph doesn't declare, so token_type_ids is fed only
    // to graphs that list it.
    const bool with_types = std::ranges::find(*input_names, "token_type_ids") != input_names->end();
    // "logits" first when present, with the first output as the fallback, in
    // one run. A graph without outputs loads, and every run of it fails.
    std::vector<std::string> wanted;
    if (!output_names->empty()) {
        const bool has_logits = std::ranges::find(*output_names, "logits") != output_names->end();
        if (has_logits) wanted.emplace_back("logits");
        // The second test keeps a name from being asked for twice: outputs {"logits"} give
        // {"logits"}, {"a", "logits"} give {"logits", "a"}, and {"a"} gives {"a"}.
        if (!has_logits || output_names->front() != "logits") wanted.push_back(output_names->front());
    }
    return std::unique_ptr<ScoringGraph>(new ScoringGraph(std::move(*session), with_types, std::move(wanted)));
}

// Relaxed order is enough for a plain tally: no other data is published through this counter.
std::size_t ScoringGraph::run_count() const { return runs_.load(std::memory_order_relaxed); }

template <class Tokens>
kavo::Result<ScoringGraph::Scores> ScoringGraph::score_plan(Tokens& tokens, const BatchPlanPolicy& policy,
                                                            const kavo::CancelToken& cancel) const {
    Scores scores;
    // An empty batch succeeds even on a graph without outputs, since run_rows is never reached.
    if (tokens.batch == 0) return scores;
    const auto plan = plan_sub_batches(tokens, policy);
    // Values beyond a run's rows (several per row) have no row of their own.
    std::vector<std::optional<float>> by_row(tokens.batch);
    auto done = for_each_run(tokens, plan, cancel,
                             [&](tokenize::TokenMatrices& part, std::span<const std::size_t> rows) -> kavo::Status {
                                 auto got = run_rows(part);
                                 if (!got) return kavo::fail(std::move(got.error()));
                                 const std::size_t n = std::min(got->size(), rows.size());
                                 // rows maps a position in this run to a row of the call: with
                                 // rows {4, 1} and values {0.9, 0.2}, by_row[4] becomes 0.9 and
                                 // by_row[1] becomes 0.2. A run with fewer values than rows leaves
                                 // the remaining entries empty.
                                 for (std::size_t i = 0; i < n; ++i) by_row[rows[i]] = (*got)[i];
                                 return {};
                             });
    if (!done) return kavo::fail(std::move(done.error()));
    // Walking by_row restores the call's row order whatever order the plan ran in, and skipping
    // empty entries keeps values and rows the same length, so index i means the same row in both.
    for (std::size_t r = 0; r < by_row.size(); ++r) {
        if (!by_row[r]) continue;
        scores.values.push_back(*by_row[r]);
        scores.rows.push_back(r);
    }
    return scores;
}

kavo::Result<ScoringGraph::Scores> ScoringGraph::score(const tokenize::TokenRows& tokens, const BatchPlanPolicy& policy,
                                                       const kavo::CancelToken& cancel) const {
    return score_plan(tokens, policy, cancel);
}

kavo::Result<ScoringGraph::Scores> ScoringGraph::score(const tokenize::TokenRows& tokens, std::size_t max_batch_tokens,
                                                       const kavo::CancelToken& cancel) const {
    return score_plan(tokens, BatchPlanPolicy{.max_batch_tokens = max_batch_tokens}, cancel);
}

kavo::Result<ScoringGraph::Scores> ScoringGraph::score(tokenize::TokenMatrices& tokens, std::size_t max_batch_tokens,
                                                       const kavo::CancelToken& cancel) const {
    return score_plan(tokens, BatchPlanPolicy{.max_batch_tokens = max_batch_tokens}, cancel);
}

kavo::Result<std::vector<float>> ScoringGraph::run_rows(tokenize::TokenMatrices& tokens) const {
    if (wanted_.empty()) return kavo::fail(NO_OUTPUT);
    auto inputs = TokenInputs::bind(tokens, with_token_type_ids_);
    if (!inputs) return kavo::fail(inputs.error());
    std::vector<const char*> wanted;
    // The pointers borrow from wanted_, which stays unchanged after construction, so they hold for
    // the whole run.
    for (const auto& name : wanted_) wanted.push_back(name.c_str());

    // Counted before the run, so a failed run counts too, while a failed bind does not.
    runs_.fetch_add(1, std::memory_order_relaxed);
    auto outputs = ort::run(session_, inputs->named(), wanted);
    if (!outputs) return kavo::fail(std::move(outputs.error()));
    // Outputs come back in the order of wanted_, so "logits" is tried first and the fallback is
    // used only when it doesn't read as float32.
    for (const auto& value : *outputs) {
        auto view = ort::read_float_tensor(value);
        if (!view) continue;
        // Copied out because the outputs behind the view are destroyed on return.
        return std::vector<float>(view->data, view->data + view->element_count);
    }
    return kavo::fail(NO_OUTPUT);
}

}  // namespace kavo::ml
