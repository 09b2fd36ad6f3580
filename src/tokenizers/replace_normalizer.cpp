#include "tokenizers/replace_normalizer.hpp"

#include "tokenizers/utf8.hpp"

namespace kavo::tokenizers {

void ReplaceNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    std::size_t copied = 0;
    std::size_t from = 0;
    while (from <= in.size()) {
        const auto m = pattern_.find(in, from);
        if (!m) break;
        if (m->second == m->first) {  // empty matches replace nothing
            if (m->first >= in.size()) break;
            from = m->first + utf8_len(static_cast<unsigned char>(in[m->first]));
            continue;
        }
        out.append(in.substr(copied, m->first - copied));
        out.append(content_);
        copied = from = m->second;
    }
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
