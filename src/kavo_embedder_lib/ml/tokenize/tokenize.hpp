#pragma once
// Text to the integer matrices the ONNX graphs take.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kavo::tokenizers {
class Tokenizer;
}

namespace kavo::ml::tokenize {

using Tokenizer = kavo::tokenizers::Tokenizer;

// Three row-major [batch, seq_len] matrices; cells no token reaches hold 0.
struct TokenMatrices {
    std::size_t batch = 0;
    std::size_t seq_len = 0;
    std::vector<std::int64_t> input_ids;
    std::vector<std::int64_t> attention_mask;
    std::vector<std::int64_t> token_type_ids;
    // Token count of each row before the cut at seq_len (for length bucketing).
    std::vector<std::uint32_t> row_lengths;
};

// The encodings of one call, unpadded, until the run that needs them: row i
// holds tokens [offsets[i], offsets[i + 1]) of the three flat arrays, cut at
// max_len already. Memory follows the tokens of the call, not rows x widest row.
struct TokenRows {
    std::size_t batch = 0;
    std::size_t seq_len = 0;  // min(max_len, longest encoding): the width of all rows in one run
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
    std::vector<std::uint32_t> attention_mask;
    std::vector<std::size_t> offsets;        // batch + 1 entries
    std::vector<std::uint32_t> row_lengths;  // token count of each row before the cut
};

// One row of some call's token rows.
struct RowRef {
    const TokenRows* tokens;
    std::size_t row;
};

// The given rows, which may come from several calls, in that order as
// [rows, width] matrices: each row's first `width` cells, zero-padded.
TokenMatrices gather_rows(std::span<const RowRef> rows, std::size_t width);
// The given rows of one call, in that order, as [rows, width] matrices (width
// at most seq_len): the same cells the full matrices of the call hold for
// those rows in their first `width` columns.
TokenMatrices rows_to_matrices(const TokenRows& rows, std::span<const std::size_t> which, std::size_t width);
// Every row at width seq_len: the matrices encode_batch / encode_pairs return.
TokenMatrices rows_to_matrices(const TokenRows& rows);

// Error: "Failed to load tokenizer: " + cause.
kavo::Result<std::shared_ptr<const Tokenizer>> load_tokenizer(const std::string& path);

// seq_len = min(max_len, longest encoding). Error: "Tokenization failed: " + cause.
kavo::Result<TokenRows> encode_rows(const Tokenizer& tok, std::span<const std::string> texts, std::size_t max_len);
kavo::Result<TokenMatrices> encode_batch(const Tokenizer& tok, std::span<const std::string> texts, std::size_t max_len);

// Pairs (query, texts[i]). Error: "Pair tokenization failed: " + cause.
kavo::Result<TokenRows> encode_pair_rows(const Tokenizer& tok, std::string_view query,
                                         std::span<const std::string_view> texts, std::size_t max_len);
kavo::Result<TokenMatrices> encode_pairs(const Tokenizer& tok, std::string_view query,
                                         std::span<const std::string_view> texts, std::size_t max_len);

}  // namespace kavo::ml::tokenize
