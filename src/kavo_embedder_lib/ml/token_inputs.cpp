/*
 * Wraps the matrices of one run as tensors and pairs each with its input name, without copying the
 * tokens. All inputs share one [batch, seq_len] shape, so each matrix must hold batch x seq_len
 * cells.
 */
#include "kavo_embedder_lib/ml/token_inputs.hpp"

#include <array>
#include <cstdint>

namespace kavo::ml {

kavo::Result<TokenInputs> TokenInputs::bind(tokenize::TokenMatrices& tokens, bool with_token_type_ids) {
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(tokens.batch),
                                            static_cast<std::int64_t>(tokens.seq_len)};
    struct Source {
        const char* name;
        std::vector<std::int64_t>& data;
    };
    // token_type_ids must stay last: a count of 2 then leaves out exactly that one.
    std::array<Source, 3> sources{{{"input_ids", tokens.input_ids},
                                   {"attention_mask", tokens.attention_mask},
                                   {"token_type_ids", tokens.token_type_ids}}};
    TokenInputs out;
    const std::size_t count = with_token_type_ids ? 3 : 2;
    out.values_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto value = ort::int64_tensor(sources[i].data, shape);
        if (!value) return kavo::fail(value.error());
        out.values_.push_back(std::move(*value));
        // The entry refers to the tensor owned by values_, so both vectors travel together in one
        // object.
        out.named_.push_back({sources[i].name, out.values_.back().get()});
    }
    return out;
}

}  // namespace kavo::ml
