#pragma once
// The tokens an embedder's graph sees for a call: each text's encoding cut at
// the variant's cap, special tokens included. The embeddings answer reports it
// as its usage.
//
// The embedder keeps its tokenizer to itself, so the counter loads its own copy
// of the same tokenizer.json, once per variant, on first use: encoding the
// texts a second time costs a small fraction of a graph run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedderd::openai {

class TokenCounter {
public:
    explicit TokenCounter(std::string models_dir) : models_dir_(std::move(models_dir)) {}

    // Safe to call from many threads at once.
    kavo::Result<std::uint64_t> count(EmbedderModel model, std::span<const std::string> texts, std::size_t cap);

private:
    struct Slot {
        std::once_flag loaded;
        kavo::Result<std::shared_ptr<const kavo_embedder_lib::ml::tokenize::Tokenizer>> tokenizer;  // set once
    };
    const std::string models_dir_;
    std::array<Slot, 4> slots_;  // indexed by the variant's discriminant
};

}  // namespace kavo_embedderd::openai
