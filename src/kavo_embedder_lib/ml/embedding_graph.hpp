#pragma once
// An embedder's ONNX session and what was learned about its graph at load time.
// Runs are serialised by one mutex per session.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/open_session.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/output_choice.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::ml {

using Embedding = std::vector<float>;

class EmbeddingGraph {
public:
    // Creates the session (logging each step under "[embedder]") and inspects
    // the graph's inputs and outputs.
    static kavo::Result<std::unique_ptr<EmbeddingGraph>> load(const std::string& model_path,
                                                              const SessionSettings& settings = {});

    // One vector per row, in row order. Calls above the token budget are split
    // into several runs and reassembled in row order; unpadded rows get their
    // padded cells one run at a time. A raised token stops the call before its
    // next run with "request cancelled". The budget alone plans without
    // length bucketing.
    kavo::Result<std::vector<Embedding>> run(const tokenize::TokenRows& tokens, const BatchPlanPolicy& policy,
                                             const kavo::CancelToken& cancel = {}) const;
    kavo::Result<std::vector<Embedding>> run(const tokenize::TokenRows& tokens, std::size_t max_batch_tokens,
                                             const kavo::CancelToken& cancel = {}) const;
    kavo::Result<std::vector<Embedding>> run(tokenize::TokenMatrices& tokens, std::size_t max_batch_tokens,
                                             const kavo::CancelToken& cancel = {}) const;

    // One run of exactly these matrices, one vector per row: the step a
    // scheduler that forms its own runs calls. Runs may overlap.
    kavo::Result<std::vector<Embedding>> run_rows(tokenize::TokenMatrices& tokens) const;

    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::string& output_name() const { return output_.name; }
    bool cls_pooling() const { return output_.cls_pooling; }
    bool has_token_type_ids() const { return has_token_type_ids_; }
    // Session runs made so far (observability for tests and benchmarks).
    std::size_t run_count() const;
    // Whether the session came from a graph saved by an earlier load.
    bool from_saved_graph() const { return session_.from_saved_graph(); }

private:
    EmbeddingGraph(ModelSession session, std::vector<std::string> inputs, OutputChoice output);
    template <class Tokens>
    kavo::Result<std::vector<Embedding>> run_plan(Tokens& tokens, const BatchPlanPolicy& policy,
                                                  const kavo::CancelToken& cancel) const;

    ModelSession session_;  // runs may overlap: the runtime's sessions take concurrent runs
    mutable std::atomic<std::size_t> runs_{0};
    std::vector<std::string> input_names_;
    OutputChoice output_;
    bool has_token_type_ids_ = false;
};

}  // namespace kavo::ml
