#pragma once
#include <string>

#include "tokenizers/byte_trie.hpp"
#include "tokenizers/model.hpp"

namespace kavo::tokenizers {

// Greedy longest-match-first word pieces; a word with an unmatchable rest, or longer than the
// character limit, becomes one unknown token.
class WordPiece final : public Model {
public:
    static Result<ModelPtr> parse(const Json& j, std::string_view where);

    Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override;
    std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
    std::uint32_t vocab_size() const override { return vocab_size_; }

private:
    ByteTrie vocab_;         // every token as written
    ByteTrie continuation_;  // tokens that start with the prefix, stored without it
    std::string unk_token_;
    std::uint32_t unk_id_ = NO_ID;
    std::size_t max_chars_ = 100;
    std::uint32_t vocab_size_ = 0;
    static constexpr std::uint32_t NO_ID = UINT32_MAX;
};

}  // namespace kavo::tokenizers
