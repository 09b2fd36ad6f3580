#pragma once
// The token matrices of one run bound as the graph's named inputs.
#include <vector>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::ml {

// input_ids and attention_mask, plus token_type_ids when the graph takes
// them. The tensors borrow the matrices' buffers, which must outlive the run.
class TokenInputs {
public:
    static kavo::Result<TokenInputs> bind(tokenize::TokenMatrices& tokens, bool with_token_type_ids);

    const std::vector<ort::NamedInput>& named() const { return named_; }

private:
    std::vector<ort::Value> values_;
    std::vector<ort::NamedInput> named_;
};

}  // namespace kavo::ml
