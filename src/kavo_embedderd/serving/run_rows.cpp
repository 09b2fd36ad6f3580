#include "kavo_embedderd/serving/run_rows.hpp"

namespace kavo_embedderd::serving {

namespace tokenize = kavo_embedder_lib::ml::tokenize;

std::size_t run_cells(const tokenize::TokenRows& tokens, std::span<const std::size_t> rows) {
    std::size_t width = 0;
    for (std::size_t r : rows) width = std::max(width, row_width(tokens, r));
    return rows.size() * width;
}

tokenize::TokenMatrices gather_rows(std::span<const RowRef> rows) {
    std::size_t width = 0;
    for (const RowRef& r : rows) width = std::max(width, row_width(*r.tokens, r.row));
    tokenize::TokenMatrices m;
    m.batch = rows.size();
    m.seq_len = width;
    const std::size_t cells = m.batch * width;
    m.input_ids.assign(cells, 0);
    m.attention_mask.assign(cells, 0);
    m.token_type_ids.assign(cells, 0);
    m.row_lengths.reserve(m.batch);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const tokenize::TokenRows& t = *rows[i].tokens;
        const std::size_t src = t.offsets[rows[i].row];
        const std::size_t n = std::min(width, t.offsets[rows[i].row + 1] - src);
        const std::size_t dst = i * width;
        for (std::size_t j = 0; j < n; ++j) {
            m.input_ids[dst + j] = static_cast<std::int64_t>(t.ids[src + j]);
            m.attention_mask[dst + j] = static_cast<std::int64_t>(t.attention_mask[src + j]);
            m.token_type_ids[dst + j] = static_cast<std::int64_t>(t.type_ids[src + j]);
        }
        m.row_lengths.push_back(t.row_lengths[rows[i].row]);
    }
    return m;
}

}  // namespace kavo_embedderd::serving
