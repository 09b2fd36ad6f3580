#pragma once
// The cross-encoder reranker: scores (query, document) pairs and returns the
// documents as hits, best first.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/hit.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/rerank_doc.hpp"
#include "kavo_embedder_lib/ml/scoring_graph.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::ml {

inline constexpr std::size_t RERANKER_MAX_LENGTH = 512;

class OnnxReranker {
public:
    // Loads the tokenizer and the graph, logging each step under "[reranker]".
    static kavo::Result<std::unique_ptr<OnnxReranker>> create(const std::string& model_path,
                                                              const std::string& tokenizer_path,
                                                              const InferenceSettings& settings = {});

    // A hit for every scored document, by descending score; no documents give
    // no hits without touching the session. A raised token stops the call
    // between runs with the error "request cancelled".
    kavo::Result<std::vector<Hit>> rerank(std::string_view query, std::span<const RerankDoc> docs,
                                          const kavo::CancelToken& cancel = {}) const;

    const ScoringGraph& graph() const { return *graph_; }
    // The tokenizer its pairs go through (read-only, shared without a lock).
    const tokenize::Tokenizer& tokenizer() const { return *tokenizer_; }
    std::size_t max_length() const { return RERANKER_MAX_LENGTH; }

private:
    OnnxReranker(std::shared_ptr<const tokenize::Tokenizer> tokenizer, std::unique_ptr<ScoringGraph> graph,
                 BatchPlanPolicy policy)
        : tokenizer_(std::move(tokenizer)), graph_(std::move(graph)), policy_(policy) {}

    std::shared_ptr<const tokenize::Tokenizer> tokenizer_;
    std::unique_ptr<ScoringGraph> graph_;
    BatchPlanPolicy policy_;
};

}  // namespace kavo::ml
