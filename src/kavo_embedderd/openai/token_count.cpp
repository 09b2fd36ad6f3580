/*
 * Encodes the texts with the embedder's own tokenizer and length cap, and takes the last row
 * offset as the total.
 */
#include "kavo_embedderd/openai/token_count.hpp"

#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::embedderd::openai {

kavo::Result<std::uint64_t> count_tokens(const kavo::ml::OnnxEmbedder& embedder, std::span<const std::string> texts) {
    // Returns before encoding, so back() below is reached only with at least one text.
    if (texts.empty()) return 0;
    auto rows = kavo::ml::tokenize::encode_rows(embedder.tokenizer(), texts, embedder.max_length());
    if (!rows) return kavo::fail(rows.error());
    return static_cast<std::uint64_t>(rows->offsets.back());
}

}  // namespace kavo::embedderd::openai
