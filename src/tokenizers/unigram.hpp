#pragma once
#include <array>
#include <string>

#include "tokenizers/byte_trie.hpp"
#include "tokenizers/model.hpp"

namespace kavo::tokenizers {

// SentencePiece Unigram: the best-scoring segmentation (Viterbi); runs of unknown characters fuse
// into one unknown token, or become byte pieces <0xHH> when byte fallback is on.
class Unigram final : public Model {
public:
    static Result<ModelPtr> parse(const Json& j, std::string_view where);

    Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override;
    std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
    std::uint32_t vocab_size() const override { return static_cast<std::uint32_t>(scores_.size()); }

private:
    Status push_unknown(std::string_view text, std::vector<std::uint32_t>& ids) const;

    ByteTrie pieces_;
    std::vector<double> scores_;
    std::optional<std::uint32_t> unk_id_;
    double unk_score_ = 0.0;
    bool byte_fallback_ = false;
    std::array<std::uint32_t, 256> byte_ids_{};
};

}  // namespace kavo::tokenizers
