#pragma once
#include "tokenizers/normalizer.hpp"
#include "tokenizers/pattern.hpp"

namespace kavo::tokenizers {

// Replaces every non-overlapping match, left to right, by a literal string.
class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(Pattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void normalize(std::string_view in, std::string& out) const override;

private:
    Pattern pattern_;
    std::string content_;
};

Result<NormalizerPtr> parse_replace_normalizer(const Json& j, std::string_view where);

}  // namespace kavo::tokenizers
