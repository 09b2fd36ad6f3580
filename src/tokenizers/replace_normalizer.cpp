/*
 * Rewrites text by copying the stretches between matches and putting a fixed string in place of
 * each match; the JSON parser builds such a normalizer or returns the first error.
 */
#include "tokenizers/replace_normalizer.hpp"

namespace kavo::tokenizers {

void ReplaceNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    // End of the previous match. With a match at [1, 2) in "a b", "a" is copied, then content_,
    // then "b".
    std::size_t copied = 0;
    pattern_.for_each_match(in, [&](std::size_t begin, std::size_t end) {
        out.append(in.substr(copied, begin - copied));
        out.append(content_);
        copied = end;
    });
    out.append(in.substr(copied));
}

Result<NormalizerPtr> parse_replace_normalizer(const Json& j, std::string_view where) {
    auto pj = member(j, where, "pattern");
    if (!pj) return fail(pj.error());
    auto pattern = Pattern::parse(**pj, join_path(where, "pattern"));
    if (!pattern) return fail(pattern.error());
    auto content = get_string(j, where, "content");
    if (!content) return fail(content.error());
    return std::make_unique<ReplaceNormalizer>(std::move(*pattern), std::move(*content));
}

}  // namespace kavo::tokenizers
