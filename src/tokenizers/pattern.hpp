#pragma once
// The {"String": ...} | {"Regex": ...} pattern of Replace normalizers and Split pre-tokenizers.
#include <optional>
#include <string>
#include <utility>

#include "tokenizers/json_fields.hpp"
#include "tokenizers/simple_regex.hpp"

namespace kavo::tokenizers {

class Pattern {
public:
    static Result<Pattern> parse(const Json& j, std::string_view where);
    static Pattern literal(std::string s);

    // Leftmost match at or after byte `from`; an empty literal never matches.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from) const;

private:
    std::string literal_;
    std::optional<SimpleRegex> regex_;
};

}  // namespace kavo::tokenizers
