#pragma once
// The tokens an embedder's graph sees for a call: each text's encoding cut at
// the variant's cap, special tokens included. The embeddings answer reports it
// as its usage. Encoding the texts a second time for the count costs a small
// fraction of a graph run.
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/embedder.hpp"

namespace kavo::embedderd::openai {

kavo::Result<std::uint64_t> count_tokens(const kavo::ml::OnnxEmbedder& embedder, std::span<const std::string> texts);

}  // namespace kavo::embedderd::openai
