#pragma once
#include <optional>

#include "tokenizers/normalizer.hpp"

namespace kavo::tokenizers {

// BERT's cleanup: drop controls, map white space to a space, isolate CJK ideographs, strip accents
// (NFD then drop non-spacing marks) and lowercase, each step optional.
class BertNormalizer final : public Normalizer {
public:
    BertNormalizer(bool clean_text, bool handle_chinese_chars, std::optional<bool> strip_accents, bool lowercase);
    void normalize(std::string_view in, std::string& out) const override;

private:
    void clean_and_isolate(std::string_view in, std::string& out) const;
    bool clean_text_;
    bool handle_chinese_chars_;
    bool strip_accents_;
    bool lowercase_;
};

Result<NormalizerPtr> parse_bert_normalizer(const Json& j, std::string_view where);

}  // namespace kavo::tokenizers
