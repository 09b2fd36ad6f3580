/*
 * Each row is run alone to get a reference output, then all rows run together twice, in opposite
 * orders, and each result is compared with its row's reference. The first failed run or difference
 * ends the probe with false.
 */
#include "kavo_embedderd/serving/share_probe.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "kavo_embedderd/serving/run_rows.hpp"

namespace kavo::embedderd::serving {

namespace {

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, and a NaN matches only
    // the same NaN bits.
    return !a.empty() && a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

bool outputs_unchanged_in_wider_runs(const RunRows& run, const tokenize::TokenRows& rows) {
    // A single row has no company to be compared in, so nothing can be shown and sharing is
    // refused.
    if (rows.batch < 2) return false;
    std::vector<std::vector<float>> alone(rows.batch);
    for (std::size_t r = 0; r < rows.batch; ++r) {
        const RowRef one{&rows, r};
        auto m = gather_rows(std::span<const RowRef>(&one, 1));
        auto out = run(m);
        if (!out || out->size() != 1 || (*out)[0].empty()) return false;
        alone[r] = std::move((*out)[0]);
    }
    // Together, the widest row first and last: each row padded and placed
    // where a shared run could put it.
    std::vector<std::size_t> order(rows.batch);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Widths 3, 9, 5 give the order 1, 2, 0; the reverse at the end of the first pass makes it 0,
    // 2, 1.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return row_width(rows, a) > row_width(rows, b); });
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<RowRef> refs;
        for (std::size_t r : order) refs.push_back(RowRef{&rows, r});
        auto m = gather_rows(refs);
        auto out = run(m);
        if (!out || out->size() != order.size()) return false;
        for (std::size_t i = 0; i < order.size(); ++i)
            if (!same_bits((*out)[i], alone[order[i]])) return false;
        std::reverse(order.begin(), order.end());
    }
    return true;
}

}  // namespace kavo::embedderd::serving
