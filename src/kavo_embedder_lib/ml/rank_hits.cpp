#include "kavo_embedder_lib/ml/rank_hits.hpp"

#include <algorithm>
#include <cmath>

namespace kavo::ml {

std::vector<Hit> rank_hits(std::span<const RerankDoc> docs, std::span<const float> scores,
                           std::span<const std::size_t> rows) {
    std::vector<Hit> hits;
    const std::size_t n = std::min(scores.size(), rows.size());
    hits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i] >= docs.size()) continue;
        hits.push_back(Hit{docs[rows[i]].id, scores[i], std::nullopt});
    }
    // A plain '>' would make NaN equal to every score while the numbers are not
    // equal to each other: no strict weak ordering, so the sort's result would
    // be undefined. NaN gets a place of its own after every number instead.
    auto before = [](const Hit& a, const Hit& b) {
        if (std::isnan(b.score)) return !std::isnan(a.score);
        return a.score > b.score;  // false when a is NaN
    };
    std::stable_sort(hits.begin(), hits.end(), before);
    return hits;
}

}  // namespace kavo::ml
