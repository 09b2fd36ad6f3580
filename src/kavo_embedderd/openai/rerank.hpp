#pragma once
// POST /v1/rerank in the shape rerank clients speak: a query and documents in,
// {"id","model","results":[{"index","relevance_score","document"?}],"meta"} out.
// Scores, order and ties are the reranker's own, as JSON-RPC `rerank` gives them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavo_embedder_lib/ml/hit.hpp"
#include "kavo_embedder_lib/ml/rerank_doc.hpp"
#include "kavo_embedderd/openai/api_error.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::openai {

struct RerankRequest {
    std::string query;
    // In input order; each id is the document's index in decimal, which is how
    // a hit finds its way back to its index.
    std::vector<kavo::ml::RerankDoc> docs;
    std::optional<std::uint64_t> top_n;  // absent: every document
    bool return_documents = false;
};

// Checks in this order: `model` (absent, or the reranker's id while it is
// loaded, else 404), `query` (a string), `documents` (an array of strings or of
// objects with a string `text`), `top_n` (a non-negative integer),
// `return_documents` (a boolean), the number of documents (at most max_inputs).
ApiResult<RerankRequest> read_rerank_request(const nlohmann::json& body, const EmbedderdState& state,
                                             std::size_t max_inputs);

// Words of the query and of the documents' texts, for the usage record.
std::uint64_t rerank_words(const nlohmann::json& body);

// The answer for the hits kept (best first); `id` names this answer.
std::string rerank_json(std::string_view id, const RerankRequest& request, std::span<const kavo::ml::Hit> hits);

// A random UUID (version 4) in its usual text form, to name an answer.
std::string random_id();

}  // namespace kavo::embedderd::openai
