#pragma once
// Models turn one pre-tokenized word into token ids.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tokenizers/json_fields.hpp"

namespace kavo::tokenizers {

class Model {
public:
    virtual ~Model() = default;
    // Appends the ids of `word` (non-empty, valid UTF-8) to `ids`.
    virtual Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    virtual std::uint32_t vocab_size() const = 0;
};

using ModelPtr = std::unique_ptr<const Model>;

// Fails naming the type when the model is neither WordPiece nor Unigram.
Result<ModelPtr> parse_model(const Json& j, std::string_view where);

}  // namespace kavo::tokenizers
