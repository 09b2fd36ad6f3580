#pragma once
// Splitting one batch of token rows into several session runs.
//
// A run costs time and memory in proportion to rows x padded length. By default
// a call whose matrices stay within the token budget runs as one piece,
// unchanged. Above the budget the rows are ordered by length and packed
// greedily into groups whose own rows x longest-row stays within it (a single
// row longer than the budget runs alone).
//
// With length bucketing on, rows of very different lengths are also run
// apart: the length-sorted rows are cut into the groups that minimise the
// padded cells of all runs plus a fixed cost per extra run, so short texts stop
// paying for the longest one of the call while texts of similar length still
// share one run. Each group then keeps to the budget as above.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::ml {

// What one extra run costs, in padded cells (rows x length) of work: a split
// has to save more than this before it pays. Kept above a run's fixed cost (input
// binding, thread-pool hand-offs, the graph's small kernels) so that calls of
// similar lengths stay whole; bench/inference measures the effect.
inline constexpr std::size_t DEFAULT_RUN_COST_CELLS = 256;

struct BatchPlanPolicy {
    std::size_t max_batch_tokens = 0;
    bool length_bucketing = false;
    std::size_t run_cost_cells = DEFAULT_RUN_COST_CELLS;
};

// What planning needs to know of a call: its rows, the width of one run of
// all of them, and each row's token count (without counts every row counts as
// full width). Made from padded matrices or from unpadded rows alike.
struct RowShape {
    RowShape(const tokenize::TokenMatrices& t);  // NOLINT(google-explicit-constructor)
    RowShape(const tokenize::TokenRows& r);      // NOLINT(google-explicit-constructor)

    std::size_t batch = 0;
    std::size_t seq_len = 0;
    std::span<const std::uint32_t> row_lengths;
};

// Row indices of each run, in run order; every row appears exactly once. A
// plan of one run lists the rows in input order.
std::vector<std::vector<std::size_t>> plan_sub_batches(const RowShape& shape, const BatchPlanPolicy& policy);
// The budget alone, without length bucketing.
std::vector<std::vector<std::size_t>> plan_sub_batches(const RowShape& shape, std::size_t max_batch_tokens);

// The given rows as matrices of their own, as wide as the longest of them.
// From unpadded rows this is the only place their padded cells are made, one
// run at a time.
tokenize::TokenMatrices gather_rows(const tokenize::TokenMatrices& tokens, std::span<const std::size_t> rows);
tokenize::TokenMatrices gather_rows(const tokenize::TokenRows& tokens, std::span<const std::size_t> rows);

// Rows x width summed over the runs of a plan: the cells the session computes.
std::size_t planned_cells(const RowShape& shape, const std::vector<std::vector<std::size_t>>& plan);

// The error of a call whose caller went away before its next run.
inline constexpr const char* REQUEST_CANCELLED = "request cancelled";

// Calls on_run(matrices, rows) for each run of the plan in order. A run's
// matrices are made just before it and dropped after it, so a call holds one
// run's padded cells at a time; padded matrices that already run as one piece
// are passed as they are. Before each run the token is looked at: once
// raised, the call stops with REQUEST_CANCELLED and no later run starts.
template <class Tokens, class OnRun>
kavo::Status for_each_run(Tokens& tokens, const std::vector<std::vector<std::size_t>>& plan,
                          const kavo::CancelToken& cancel, OnRun&& on_run) {
    for (const auto& rows : plan) {
        if (cancel.cancelled()) return kavo::fail(std::string(REQUEST_CANCELLED));
        kavo::Status done;
        if constexpr (std::is_same_v<Tokens, tokenize::TokenMatrices>) {
            if (plan.size() == 1) {
                done = on_run(tokens, std::span<const std::size_t>(rows));
                if (!done) return done;
                continue;
            }
        }
        auto part = gather_rows(tokens, rows);
        done = on_run(part, std::span<const std::size_t>(rows));
        if (!done) return done;
    }
    return {};
}

}  // namespace kavo::ml
