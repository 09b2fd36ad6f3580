#pragma once
// The reranker's ONNX session: one relevance score per (query, document) row.
// Which inputs to feed and which outputs to read is decided once, at load.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/open_session.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::ml {

class ScoringGraph {
public:
    static kavo::Result<std::unique_ptr<ScoringGraph>> load(const std::string& model_path,
                                                            const SessionSettings& settings = {});

    // The output's values in row-major order: "logits" when the graph has it
    // and it reads as float32, else the first output. Normally one per row; a
    // graph may give fewer or more. Calls above the token budget are split into
    // several runs; each run's values then belong to that run's rows in order,
    // and a row its run gave no value for is left out. Unpadded rows get their
    // padded cells one run at a time. A raised token stops the call before its
    // next run with "request cancelled".
    struct Scores {
        std::vector<float> values;      // in row order
        std::vector<std::size_t> rows;  // the row each value belongs to
    };
    kavo::Result<Scores> score(const tokenize::TokenRows& tokens, const BatchPlanPolicy& policy,
                               const kavo::CancelToken& cancel = {}) const;
    kavo::Result<Scores> score(const tokenize::TokenRows& tokens, std::size_t max_batch_tokens,
                               const kavo::CancelToken& cancel = {}) const;
    kavo::Result<Scores> score(tokenize::TokenMatrices& tokens, std::size_t max_batch_tokens,
                               const kavo::CancelToken& cancel = {}) const;

    // One run of exactly these matrices: the output's values in row-major
    // order (normally one per row). Runs may overlap.
    kavo::Result<std::vector<float>> run_rows(tokenize::TokenMatrices& tokens) const;

    std::size_t run_count() const;
    // Whether the session came from a graph saved by an earlier load.
    bool from_saved_graph() const { return session_.from_saved_graph(); }

private:
    ScoringGraph(ModelSession session, bool with_token_type_ids, std::vector<std::string> wanted);
    template <class Tokens>
    kavo::Result<Scores> score_plan(Tokens& tokens, const BatchPlanPolicy& policy,
                                    const kavo::CancelToken& cancel) const;

    ModelSession session_;  // runs may overlap: the runtime's sessions take concurrent runs
    mutable std::atomic<std::size_t> runs_{0};
    bool with_token_type_ids_ = false;
    std::vector<std::string> wanted_;  // outputs asked of each run, in order; none when the graph has none
};

}  // namespace kavo::ml
