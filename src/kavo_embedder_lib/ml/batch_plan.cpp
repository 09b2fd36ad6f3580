#include "kavo_embedder_lib/ml/batch_plan.hpp"

#include <algorithm>
#include <numeric>

namespace kavo_embedder_lib::ml {

namespace {

// Columns a row needs: its token count, capped at the matrix width. Without
// per-row counts every row is taken as full width.
std::size_t row_width(const tokenize::TokenMatrices& t, std::size_t row) {
    if (t.row_lengths.size() != t.batch) return t.seq_len;
    return std::min<std::size_t>(t.row_lengths[row], t.seq_len);
}

}  // namespace

std::vector<std::vector<std::size_t>> plan_sub_batches(const tokenize::TokenMatrices& tokens,
                                                       std::size_t max_batch_tokens) {
    std::vector<std::vector<std::size_t>> plan;
    if (tokens.batch == 0) return plan;
    std::vector<std::size_t> order(tokens.batch);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (tokens.batch * tokens.seq_len <= max_batch_tokens) {
        plan.push_back(std::move(order));
        return plan;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return row_width(tokens, a) < row_width(tokens, b); });
    std::vector<std::size_t> group;
    for (std::size_t row : order) {
        // Rows come in ascending width, so this row sets the group's width.
        std::size_t width = std::max<std::size_t>(row_width(tokens, row), 1);
        if (!group.empty() && (group.size() + 1) * width > max_batch_tokens) {
            plan.push_back(std::move(group));
            group.clear();
        }
        group.push_back(row);
    }
    if (!group.empty()) plan.push_back(std::move(group));
    return plan;
}

tokenize::TokenMatrices gather_rows(const tokenize::TokenMatrices& tokens, std::span<const std::size_t> rows) {
    tokenize::TokenMatrices out;
    out.batch = rows.size();
    for (std::size_t r : rows) out.seq_len = std::max(out.seq_len, row_width(tokens, r));
    const std::size_t w = out.seq_len;
    out.input_ids.assign(out.batch * w, 0);
    out.attention_mask.assign(out.batch * w, 0);
    out.token_type_ids.assign(out.batch * w, 0);
    out.row_lengths.reserve(out.batch);
    const bool has_types = tokens.token_type_ids.size() == tokens.batch * tokens.seq_len;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t src = rows[i] * tokens.seq_len;
        const std::size_t dst = i * w;
        std::copy_n(tokens.input_ids.begin() + src, w, out.input_ids.begin() + dst);
        std::copy_n(tokens.attention_mask.begin() + src, w, out.attention_mask.begin() + dst);
        if (has_types) std::copy_n(tokens.token_type_ids.begin() + src, w, out.token_type_ids.begin() + dst);
        out.row_lengths.push_back(tokens.row_lengths.size() == tokens.batch ? tokens.row_lengths[rows[i]]
                                                                            : static_cast<std::uint32_t>(w));
    }
    return out;
}

}  // namespace kavo_embedder_lib::ml
