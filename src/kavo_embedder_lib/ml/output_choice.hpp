#pragma once
// Which graph output the embedder reads, decided once from the output names.
#include <span>
#include <string>

namespace kavo::ml {

struct OutputChoice {
    std::string name;         // empty when the graph declares no output
    bool cls_pooling = true;  // per-token output: take the first token's vector
};

// "embeddings" (one vector per text) wins, then "last_hidden_state", then the
// first output; the last two are per-token sequences.
OutputChoice choose_embedding_output(std::span<const std::string> output_names);

}  // namespace kavo::ml
