#pragma once
// Added tokens (special or not) found in the text before the model runs. Tokens with
// normalized=false are matched on the raw input, the others on each normalized piece.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizers/byte_trie.hpp"
#include "tokenizers/normalizer.hpp"
#include "tokenizers/pieces.hpp"

namespace kavo::tokenizers {

struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
};

class AddedVocabulary {
public:
    AddedVocabulary() = default;
    // Token ids are final; `normalizer` (may be null) gives the patterns of normalized tokens.
    AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer);

    bool has_raw() const noexcept { return has_raw_; }
    bool has_normalized() const noexcept { return has_normalized_; }
    std::size_t size() const noexcept { return tokens_.size(); }

    // Cuts `text` into text pieces and token pieces (offsets relative to text); the
    // leftmost-longest match wins, matches never overlap.
    void split_raw(std::string_view text, std::vector<PieceRef>& out) const { split(raw_, raw_first_, text, out); }
    void split_normalized(std::string_view text, std::vector<PieceRef>& out) const {
        split(normalized_, normalized_first_, text, out);
    }

private:
    void split(const ByteTrie& trie, const std::array<bool, 256>& first, std::string_view text,
               std::vector<PieceRef>& out) const;

    std::vector<AddedToken> tokens_;
    ByteTrie raw_;
    ByteTrie normalized_;
    std::array<bool, 256> raw_first_{};
    std::array<bool, 256> normalized_first_{};
    bool has_raw_ = false;
    bool has_normalized_ = false;
};

}  // namespace kavo::tokenizers
