#pragma once
// Turning scores into hits, best first.
#include <cstddef>
#include <span>
#include <vector>

#include "kavo_embedder_lib/ml/hit.hpp"
#include "kavo_embedder_lib/ml/rerank_doc.hpp"

namespace kavo::ml {

// One hit per (document row, score) pair, sorted by descending score with a
// stable sort: equal scores (0.0 and -0.0 among them) keep the documents'
// order, and NaN scores come after every number, also in document order.
std::vector<Hit> rank_hits(std::span<const RerankDoc> docs, std::span<const float> scores,
                           std::span<const std::size_t> rows);

}  // namespace kavo::ml
