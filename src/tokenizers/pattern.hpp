#pragma once
// The {"String": ...} | {"Regex": ...} pattern of Replace normalizers and Split pre-tokenizers.
#include <optional>
#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "tokenizers/json_fields.hpp"
#include "tokenizers/simple_regex.hpp"

namespace kavo::tokenizers {

class Pattern {
public:
    static Result<Pattern> parse(const Json& j, std::string_view where);
    static Pattern literal(std::string s);

    // Leftmost match at or after byte `from`; an empty literal never matches.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from) const;

    // Calls f(begin, end) for every match, left to right, without overlaps. An empty match right
    // where the previous match ended is skipped; after an empty match the search moves on one
    // character.
    template <typename F>
    void for_each_match(std::string_view text, F&& f) const {
        std::size_t pos = 0;
        std::optional<std::size_t> last_end;
        while (pos <= text.size()) {
            const auto m = find(text, pos);
            if (!m) return;
            const bool empty = m->first == m->second;
            if (!(empty && last_end == m->first)) {
                f(m->first, m->second);
                last_end = m->second;
            }
            if (!empty) {
                pos = m->second;
            } else if (m->first >= text.size()) {
                return;
            } else {
                pos = m->first + utf8::lead_length(static_cast<unsigned char>(text[m->first]));
            }
        }
    }

private:
    std::string literal_;
    std::optional<SimpleRegex> regex_;
};

}  // namespace kavo::tokenizers
