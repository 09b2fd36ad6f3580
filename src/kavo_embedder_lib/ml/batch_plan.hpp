#pragma once
// Splitting one large batch of token rows into several session runs.
//
// A run costs memory in proportion to rows x padded length. A call whose matrices
// stay within the budget runs as one piece, unchanged. Above it the rows are
// ordered by length and packed greedily into groups whose own rows x longest-row
// stays within the budget (a single row longer than the budget runs alone), so
// short texts are no longer padded to the longest one of the call.
#include <cstddef>
#include <span>
#include <vector>

#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo_embedder_lib::ml {

// Row indices of each run, in run order; every row appears exactly once.
std::vector<std::vector<std::size_t>> plan_sub_batches(const tokenize::TokenMatrices& tokens,
                                                       std::size_t max_batch_tokens);

// The given rows as matrices of their own, as wide as the longest of them.
tokenize::TokenMatrices gather_rows(const tokenize::TokenMatrices& tokens, std::span<const std::size_t> rows);

}  // namespace kavo_embedder_lib::ml
