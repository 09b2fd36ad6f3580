/*
 * Picks, by exact name and in a fixed order, the graph output to read and whether its values still
 * need pooling down to the first token.
 */
#include "kavo_embedder_lib/ml/output_choice.hpp"

#include <algorithm>

namespace kavo::ml {

OutputChoice choose_embedding_output(std::span<const std::string> output_names) {
    auto has = [&](std::string_view n) { return std::ranges::find(output_names, n) != output_names.end(); };
    if (has("embeddings")) return {"embeddings", false};
    if (has("last_hidden_state")) return {"last_hidden_state", true};
    return {output_names.empty() ? std::string() : output_names.front(), true};
}

}  // namespace kavo::ml
