#include "kavo_embedder_lib/ml/rank_hits.hpp"

#include <algorithm>

namespace kavo_embedder_lib::ml {

std::vector<types::Hit> rank_hits(std::span<const types::RerankDoc> docs, std::span<const float> scores,
                                  std::span<const std::size_t> rows) {
    std::vector<types::Hit> hits;
    const std::size_t n = std::min(scores.size(), rows.size());
    hits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i] >= docs.size()) continue;
        hits.push_back(types::Hit{docs[rows[i]].id, scores[i], std::nullopt});
    }
    // '>' is false both ways for NaN, which makes it equal to everything.
    std::stable_sort(hits.begin(), hits.end(), [](const types::Hit& a, const types::Hit& b) { return a.score > b.score; });
    return hits;
}

}  // namespace kavo_embedder_lib::ml
