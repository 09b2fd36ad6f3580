#pragma once
// One embedder variant ready for use: its tokenizer and its ONNX session.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::ml {

class OnnxEmbedder {
public:
    // Loads the tokenizer and the graph, logging each step under "[embedder]".
    static kavo::Result<std::unique_ptr<OnnxEmbedder>> create(const std::string& model_path,
                                                              const std::string& tokenizer_path, std::size_t max_length,
                                                              const InferenceSettings& settings = {});

    // One vector per text, in input order; an empty list gives an empty list
    // without touching the session. The vectors are the graph's values
    // unchanged: no pooling beyond the first token, no normalisation. A raised
    // token stops the call between runs with the error "request cancelled".
    kavo::Result<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                               const kavo::CancelToken& cancel = {}) const;

    const EmbeddingGraph& graph() const { return *graph_; }
    // The tokenizer its texts go through (read-only, shared without a lock).
    const tokenize::Tokenizer& tokenizer() const { return *tokenizer_; }
    std::size_t max_length() const { return max_length_; }
    // 384 when the model path mentions "small", else 768; only reported in the load log.
    std::size_t hidden_dim() const { return hidden_dim_; }

private:
    OnnxEmbedder(std::shared_ptr<const tokenize::Tokenizer> tokenizer, std::unique_ptr<EmbeddingGraph> graph,
                 std::size_t max_length, std::size_t hidden_dim, BatchPlanPolicy policy);

    std::shared_ptr<const tokenize::Tokenizer> tokenizer_;  // read-only, used without a lock
    std::unique_ptr<EmbeddingGraph> graph_;
    std::size_t max_length_;
    std::size_t hidden_dim_;
    BatchPlanPolicy policy_;
};

}  // namespace kavo::ml
