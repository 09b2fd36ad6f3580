/*
 * Measures runs by their widest row, both to estimate their cost and to shape their matrices.
 */
#include "kavo_embedderd/serving/run_rows.hpp"

namespace kavo::embedderd::serving {

namespace tokenize = kavo::ml::tokenize;

std::size_t run_cells(const tokenize::TokenRows& tokens, std::span<const std::size_t> rows) {
    std::size_t width = 0;
    for (std::size_t r : rows) width = std::max(width, row_width(tokens, r));
    // Widths 3 and 10 give 2 x 10 = 20 cells, not 13.
    return rows.size() * width;
}

tokenize::TokenMatrices gather_rows(std::span<const RowRef> rows) {
    std::size_t width = 0;
    for (const RowRef& r : rows) width = std::max(width, row_width(*r.tokens, r.row));
    return tokenize::gather_rows(rows, width);
}

}  // namespace kavo::embedderd::serving
