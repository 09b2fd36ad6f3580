#pragma once
// Pre-tokenizers cut text pieces into the words the model sees. Added-token pieces pass through.
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tokenizers/json_fields.hpp"
#include "tokenizers/pieces.hpp"

namespace kavo::tokenizers {

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Reads `in`, writes the resulting pieces to `out` (cleared first). May append rewritten text
    // to the arena; pieces refer to it by offset.
    virtual void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const = 0;
};

using PreTokenizerPtr = std::unique_ptr<const PreTokenizer>;

Result<PreTokenizerPtr> parse_pre_tokenizer(const Json& j, std::string_view where);
Result<SplitBehavior> parse_split_behavior(const Json& j, std::string_view where);

}  // namespace kavo::tokenizers
