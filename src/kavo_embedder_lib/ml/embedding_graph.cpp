/*
 * Loads an ONNX embedding model and turns batches of token rows into one float vector per row.
 * Loading opens the session with step-by-step logging, then reads the graph's input and output
 * names to settle which output to use and whether token type ids are fed. The batch overloads
 * share one path: plan sub-batches, run each one, and put its vectors back at their original row
 * positions. A single run binds the inputs, asks for the chosen output alone and copies its rows
 * out. Apart from the atomic run counter, the code here changes no member after construction.
 */
#include "kavo_embedder_lib/ml/embedding_graph.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/model_file.hpp"
#include "kavo_embedder_lib/ml/open_session.hpp"
#include "kavo_embedder_lib/ml/token_inputs.hpp"
#include "log/log.hpp"

namespace kavo::ml {

namespace {

constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml::embedder";

// The call a finished step is named after in the load log.
std::string_view finished_call(SessionStep step) {
    switch (step) {
        case SessionStep::Options: return "Session::builder()";
        case SessionStep::Threads: return "with_intra_threads";
        case SessionStep::Create: return "commit_from_file";
    }
    return "session step";
}

// The load log's lines for each step of opening the session. Their wording is
// part of the daemon's documented log output and stays as it is.
class EmbedderStepLog final : public SessionStepLog {
public:
    EmbedderStepLog(const std::string& model_path, int threads) : model_path_(model_path), threads_(threads) {}

    // An empty `seconds` announces a step that is about to start; a value reports the same step
    // finished, so a step that hangs or fails still leaves its opening line in the log.
    void on_step(SessionStep step, std::optional<double> seconds) override {
        if (seconds) {
            KLOG_INFO(LOG_TARGET, "[embedder] {} done in {:.1f}s", finished_call(step), *seconds);
            return;
        }
        switch (step) {
            case SessionStep::Options: KLOG_INFO(LOG_TARGET, "[embedder] calling Session::builder()..."); break;
            case SessionStep::Threads: KLOG_INFO(LOG_TARGET, "[embedder] setting intra_threads={}...", threads_); break;
            case SessionStep::Create:
                KLOG_INFO(LOG_TARGET, "[embedder] calling commit_from_file({})...", model_path_);
                break;
        }
    }

private:
    // Held by reference, so the path must outlive the log; in open_logged_session both last for
    // the whole open_session call.
    const std::string& model_path_;
    int threads_;
};

kavo::Result<ModelSession> open_logged_session(const std::string& model_path, const SessionSettings& settings) {
    KLOG_INFO(LOG_TARGET, "[embedder] creating ONNX session for {}", model_path);
    Stopwatch total;
    // The size is informational: when it can't be had, the line is left out and loading goes on.
    if (auto mb = model_file_mebibytes(model_path)) KLOG_INFO(LOG_TARGET, "[embedder] model file size: {:.1f} MB", *mb);
    EmbedderStepLog log(model_path, settings.intra_op_threads);
    auto session = open_session(model_path, settings, &log);
    if (!session) return session;
    KLOG_INFO(LOG_TARGET, "[embedder] ONNX session created in {:.1f}s total", total.seconds());
    return session;
}

// Copies one vector per row out of the chosen output.
kavo::Result<std::vector<Embedding>> copy_out(const ort::FloatTensorView& out, bool cls_pooling,
                                              const std::string& name, std::size_t rows) {
    // CLS pooling reads a rank 3 output, rows x tokens x width; otherwise the graph has already
    // pooled and gives rows x width.
    const std::size_t want_rank = cls_pooling ? 3 : 2;
    if (out.shape.size() != want_rank)
        return kavo::fail(
            fmt::format("Unexpected shape of {} output: rank {}, expected rank {}", name, out.shape.size(), want_rank));
    const auto batch = static_cast<std::size_t>(out.shape[0]);
    // run_plan indexes the result by the rows it sent, so a differing row count must fail here.
    if (batch != rows)
        return kavo::fail(fmt::format("Unexpected shape of {} output: {} rows for {} inputs", name, batch, rows));
    std::size_t width = 0;
    std::size_t stride = 0;
    if (cls_pooling) {
        // With no tokens there is no first token to read, and the copy below would run past the
        // data.
        if (out.shape[1] == 0) return kavo::fail(fmt::format("Unexpected shape of {} output: no tokens", name));
        width = static_cast<std::size_t>(out.shape[2]);
        // The stride skips a row's remaining tokens, so each copy starts at the row's first token.
        // For shape 2 x 5 x 384 the width is 384 and the stride 1920: row 1 is floats 1920 to
        // 2303.
        stride = static_cast<std::size_t>(out.shape[1]) * width;
    } else {
        width = static_cast<std::size_t>(out.shape[1]);
        stride = width;
    }
    std::vector<Embedding> vectors;
    vectors.reserve(batch);
    for (std::size_t b = 0; b < batch; ++b) {
        const float* row = out.data + b * stride;
        vectors.emplace_back(row, row + width);
    }
    return vectors;
}

}  // namespace

EmbeddingGraph::EmbeddingGraph(ModelSession session, std::vector<std::string> inputs, OutputChoice output)
    : session_(std::move(session)), input_names_(std::move(inputs)), output_(std::move(output)) {
    // Searches the member, not the `inputs` parameter, which has been moved from by now.
    has_token_type_ids_ = std::ranges::find(input_names_, "token_type_ids") != input_names_.end();
}

kavo::Result<std::unique_ptr<EmbeddingGraph>> EmbeddingGraph::load(const std::string& model_path,
                                                                   const SessionSettings& settings) {
    auto session = open_logged_session(model_path, settings);
    if (!session) return kavo::fail(std::move(session.error()));
    auto inputs = ort::input_names(*session);
    if (!inputs) return kavo::fail(inputs.error());
    auto outputs = ort::output_names(*session);
    if (!outputs) return kavo::fail(outputs.error());
    // The constructor is private, which std::make_unique could not reach. Both name lists are read
    // before the session is moved away.
    return std::unique_ptr<EmbeddingGraph>(
        new EmbeddingGraph(std::move(*session), std::move(*inputs), choose_embedding_output(*outputs)));
}

std::size_t EmbeddingGraph::run_count() const { return runs_.load(std::memory_order_relaxed); }

// `Tokens` is deduced as const TokenRows or as mutable TokenMatrices, so one body serves all the
// overloads.
template <class Tokens>
kavo::Result<std::vector<Embedding>> EmbeddingGraph::run_plan(Tokens& tokens, const BatchPlanPolicy& policy,
                                                              const kavo::CancelToken& cancel) const {
    if (tokens.batch == 0) return std::vector<Embedding>{};
    const auto plan = plan_sub_batches(tokens, policy);
    // Sized up front because the plan may visit rows in any order.
    std::vector<Embedding> vectors(tokens.batch);
    auto done = for_each_run(tokens, plan, cancel,
                             [&](tokenize::TokenMatrices& part, std::span<const std::size_t> rows) -> kavo::Status {
                                 auto got = run_rows(part);
                                 if (!got) return kavo::fail(std::move(got.error()));
                                 // `rows` maps a position in this run to its row in the call: with
                                 // rows {3, 0}, the run's first vector goes to slot 3 and its
                                 // second to slot 0.
                                 for (std::size_t i = 0; i < rows.size(); ++i) vectors[rows[i]] = std::move((*got)[i]);
                                 return {};
                             });
    // One failed or cancelled run fails the whole call, and vectors already computed are dropped.
    if (!done) return kavo::fail(std::move(done.error()));
    return vectors;
}

kavo::Result<std::vector<Embedding>> EmbeddingGraph::run(const tokenize::TokenRows& tokens,
                                                         const BatchPlanPolicy& policy,
                                                         const kavo::CancelToken& cancel) const {
    return run_plan(tokens, policy, cancel);
}

kavo::Result<std::vector<Embedding>> EmbeddingGraph::run(const tokenize::TokenRows& tokens,
                                                         std::size_t max_batch_tokens,
                                                         const kavo::CancelToken& cancel) const {
    return run_plan(tokens, BatchPlanPolicy{.max_batch_tokens = max_batch_tokens}, cancel);
}

kavo::Result<std::vector<Embedding>> EmbeddingGraph::run(tokenize::TokenMatrices& tokens, std::size_t max_batch_tokens,
                                                         const kavo::CancelToken& cancel) const {
    return run_plan(tokens, BatchPlanPolicy{.max_batch_tokens = max_batch_tokens}, cancel);
}

kavo::Result<std::vector<Embedding>> EmbeddingGraph::run_rows(tokenize::TokenMatrices& tokens) const {
    auto inputs = TokenInputs::bind(tokens, has_token_type_ids_);
    if (!inputs) return kavo::fail(inputs.error());

    const std::array<const char*, 1> wanted{output_.name.c_str()};
    // Counted before the run, so a failing run counts too, while a failed bind does not. Relaxed
    // order is enough because no other data depends on the counter.
    runs_.fetch_add(1, std::memory_order_relaxed);
    auto outputs = ort::run(session_, inputs->named(), wanted);
    if (!outputs) return kavo::fail(outputs.error());
    // One output was asked for, so the front one is it.
    auto view = ort::read_float_tensor(outputs->front());
    if (!view) return kavo::fail(std::move(view.error()).context("Failed to extract " + output_.name + " tensor"));
    return copy_out(*view, output_.cls_pooling, output_.name, tokens.batch);
}

}  // namespace kavo::ml
