#include "kavo_embedder_lib/ml/batch_plan.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace kavo::ml {

namespace {

// Columns a row needs: its token count, capped at the matrix width. Without
// per-row counts every row is taken as full width.
std::size_t row_width(const RowShape& t, std::size_t row) {
    if (t.row_lengths.size() != t.batch) return t.seq_len;
    return std::min<std::size_t>(t.row_lengths[row], t.seq_len);
}

// Width of a run of the given rows: its longest row, at least one column (a
// run needs a first position to read, also for rows without tokens).
std::size_t run_width(const RowShape& t, std::span<const std::size_t> rows) {
    std::size_t width = 0;
    for (std::size_t r : rows) width = std::max(width, row_width(t, r));
    return std::min(t.seq_len, std::max<std::size_t>(width, 1));
}

using Plan = std::vector<std::vector<std::size_t>>;

// Packs rows given in ascending width into runs of at most max_batch_tokens
// cells each (a row wider than the budget runs alone).
void pack_within_budget(const RowShape& tokens, std::span<const std::size_t> sorted_rows, std::size_t max_batch_tokens,
                        Plan& plan) {
    std::vector<std::size_t> group;
    for (std::size_t row : sorted_rows) {
        // Rows come in ascending width, so this row sets the group's width.
        const std::size_t width = std::max<std::size_t>(row_width(tokens, row), 1);
        if (!group.empty() && (group.size() + 1) * width > max_batch_tokens) {
            plan.push_back(std::move(group));
            group.clear();
        }
        group.push_back(row);
    }
    if (!group.empty()) plan.push_back(std::move(group));
}

// Cuts the rows, sorted by width, into contiguous groups that minimise the sum
// of rows x widest row over the groups plus run_cost for every group. Rows of
// equal width never need to be apart, so the search runs over the distinct
// widths (at most the matrix width), not over the rows.
std::vector<std::span<const std::size_t>> length_buckets(const RowShape& tokens,
                                                         std::span<const std::size_t> sorted_rows,
                                                         std::size_t run_cost) {
    std::vector<std::size_t> widths;  // distinct, ascending
    std::vector<std::size_t> ends;    // one past the last row of each width
    for (std::size_t i = 0; i < sorted_rows.size(); ++i) {
        const std::size_t w = std::max<std::size_t>(row_width(tokens, sorted_rows[i]), 1);
        if (widths.empty() || widths.back() != w) {
            widths.push_back(w);
            ends.push_back(i + 1);
        } else {
            ends.back() = i + 1;
        }
    }
    const std::size_t d = widths.size();
    // best[j]: least cost of the rows up to and including width j; cut[j]: the
    // first width of the last group in that solution.
    std::vector<std::size_t> best(d, std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> cut(d, 0);
    for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            const std::size_t before = i == 0 ? 0 : best[i - 1];
            const std::size_t rows = ends[j] - (i == 0 ? 0 : ends[i - 1]);
            const std::size_t cost = before + rows * widths[j] + run_cost;
            if (cost < best[j]) {
                best[j] = cost;
                cut[j] = i;
            }
        }
    }
    std::vector<std::span<const std::size_t>> groups;
    for (std::size_t j = d; j > 0;) {
        const std::size_t i = cut[j - 1];
        const std::size_t first = i == 0 ? 0 : ends[i - 1];
        groups.push_back(sorted_rows.subspan(first, ends[j - 1] - first));
        j = i;
    }
    std::reverse(groups.begin(), groups.end());
    return groups;
}

}  // namespace

RowShape::RowShape(const tokenize::TokenMatrices& t) : batch(t.batch), seq_len(t.seq_len), row_lengths(t.row_lengths) {}

RowShape::RowShape(const tokenize::TokenRows& r) : batch(r.batch), seq_len(r.seq_len), row_lengths(r.row_lengths) {}

Plan plan_sub_batches(const RowShape& tokens, const BatchPlanPolicy& policy) {
    Plan plan;
    if (tokens.batch == 0) return plan;
    std::vector<std::size_t> order(tokens.batch);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const bool within_budget = tokens.batch * tokens.seq_len <= policy.max_batch_tokens;
    if (within_budget && !policy.length_bucketing) {
        plan.push_back(std::move(order));
        return plan;
    }
    std::vector<std::size_t> sorted = order;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t a, std::size_t b) { return row_width(tokens, a) < row_width(tokens, b); });
    if (!policy.length_bucketing) {
        pack_within_budget(tokens, sorted, policy.max_batch_tokens, plan);
        return plan;
    }
    const auto buckets = length_buckets(tokens, sorted, policy.run_cost_cells);
    if (buckets.size() == 1 && within_budget) {
        plan.push_back(std::move(order));
        return plan;
    }
    for (auto bucket : buckets) pack_within_budget(tokens, bucket, policy.max_batch_tokens, plan);
    return plan;
}

Plan plan_sub_batches(const RowShape& tokens, std::size_t max_batch_tokens) {
    return plan_sub_batches(tokens, BatchPlanPolicy{.max_batch_tokens = max_batch_tokens});
}

std::size_t planned_cells(const RowShape& tokens, const Plan& plan) {
    std::size_t cells = 0;
    for (const auto& rows : plan) {
        if (plan.size() == 1) return rows.size() * tokens.seq_len;
        cells += rows.size() * run_width(tokens, rows);
    }
    return cells;
}

tokenize::TokenMatrices gather_rows(const tokenize::TokenRows& tokens, std::span<const std::size_t> rows) {
    return tokenize::rows_to_matrices(tokens, rows, run_width(tokens, rows));
}

tokenize::TokenMatrices gather_rows(const tokenize::TokenMatrices& tokens, std::span<const std::size_t> rows) {
    tokenize::TokenMatrices out;
    out.batch = rows.size();
    out.seq_len = run_width(tokens, rows);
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

}  // namespace kavo::ml
