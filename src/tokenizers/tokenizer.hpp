#pragma once
// A tokenizer.json pipeline: added tokens, normalizer, pre-tokenizer, model, post-processor, with
// the file's truncation and padding. Immutable after loading; encode from any number of threads.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "tokenizers/added_vocabulary.hpp"
#include "tokenizers/encoding.hpp"
#include "tokenizers/model.hpp"
#include "tokenizers/normalizer.hpp"
#include "tokenizers/padding.hpp"
#include "tokenizers/post_processor.hpp"
#include "tokenizers/pre_tokenizer.hpp"
#include "tokenizers/truncation.hpp"

namespace kavo::tokenizers {

using TextPair = std::pair<std::string_view, std::string_view>;

class Tokenizer {
public:
    // Parses the text of a tokenizer.json file. Errors name the offending member.
    static Result<Tokenizer> from_json(std::string_view json_text);

    // One input (a single text, or a pair when `second` is given), padded on its own.
    Result<Encoding> encode(std::string_view first, std::optional<std::string_view> second,
                            bool add_special_tokens = true) const;

    // Encodes every input in parallel, then pads the batch as the file asks. The first failure
    // fails the whole batch.
    Result<std::vector<Encoding>> encode_batch(std::span<const std::string_view> texts,
                                               bool add_special_tokens = true) const;
    Result<std::vector<Encoding>> encode_batch(std::span<const TextPair> pairs, bool add_special_tokens = true) const;

    const std::optional<TruncationParams>& truncation() const noexcept { return truncation_; }
    const std::optional<PaddingParams>& padding() const noexcept { return padding_; }
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;

private:
    Tokenizer() = default;
    // Token ids of one sequence; stops early once `limit` tokens exist (whole words, taken from
    // the end when truncation cuts on the left).
    Status encode_sequence(std::string_view text, std::uint32_t type_id, std::optional<std::size_t> limit,
                           Encoding& out) const;
    Result<Encoding> encode_unpadded(std::string_view first, std::optional<std::string_view> second,
                                     bool add_special_tokens) const;
    void pad_batch(std::vector<Encoding>& encodings) const;

    AddedVocabulary added_;
    NormalizerPtr normalizer_;
    PreTokenizerPtr pre_tokenizer_;
    ModelPtr model_;
    PostProcessorPtr post_processor_;
    std::optional<TruncationParams> truncation_;
    std::optional<PaddingParams> padding_;
    std::vector<std::pair<std::string, std::uint32_t>> added_ids_;  // content -> id
};

}  // namespace kavo::tokenizers
