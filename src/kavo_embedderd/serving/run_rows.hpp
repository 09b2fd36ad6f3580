#pragma once
// The rows of one run, which may come from several calls, as the matrices a
// session takes.
#include <algorithm>
#include <cstddef>
#include <span>

#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::embedderd::serving {

// Columns a row needs in a run: its tokens (cut at the model's cap already), at
// least one (a run reads the first position of every row).
inline std::size_t row_width(const kavo::ml::tokenize::TokenRows& tokens, std::size_t row) {
    return std::max<std::size_t>(1, tokens.offsets[row + 1] - tokens.offsets[row]);
}

// Rows x widest row: the cells a run of these rows of one call computes.
std::size_t run_cells(const kavo::ml::tokenize::TokenRows& tokens, std::span<const std::size_t> rows);

using RowRef = kavo::ml::tokenize::RowRef;

// The rows in this order as [rows, widest row] matrices: for rows of one call,
// the same cells tokenize::rows_to_matrices gives at that width.
kavo::ml::tokenize::TokenMatrices gather_rows(std::span<const RowRef> rows);

}  // namespace kavo::embedderd::serving
