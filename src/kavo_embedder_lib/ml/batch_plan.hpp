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
#include <span>
#include <vector>

#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo_embedder_lib::ml {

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

// Row indices of each run, in run order; every row appears exactly once. A
// plan of one run lists the rows in input order.
std::vector<std::vector<std::size_t>> plan_sub_batches(const tokenize::TokenMatrices& tokens,
                                                       const BatchPlanPolicy& policy);

// As above, with length bucketing as configured (inference_settings.hpp).
std::vector<std::vector<std::size_t>> plan_sub_batches(const tokenize::TokenMatrices& tokens,
                                                       std::size_t max_batch_tokens);

// The given rows as matrices of their own, as wide as the longest of them.
tokenize::TokenMatrices gather_rows(const tokenize::TokenMatrices& tokens, std::span<const std::size_t> rows);

// Rows x width summed over the runs of a plan: the cells the session computes.
std::size_t planned_cells(const tokenize::TokenMatrices& tokens, const std::vector<std::vector<std::size_t>>& plan);

}  // namespace kavo_embedder_lib::ml
