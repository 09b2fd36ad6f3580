/*
 * Holds either a literal string or a compiled regex behind one find, so callers need not know
 * which kind the JSON named. Parsing compiles the regex once and reports a bad one as a failure
 * with its path.
 */
#include "tokenizers/pattern.hpp"

#include <fmt/format.h>

namespace kavo::tokenizers {

Pattern Pattern::literal(std::string s) {
    Pattern p;
    p.literal_ = std::move(s);
    return p;
}

Result<Pattern> Pattern::parse(const Json& j, std::string_view where) {
    // Exactly one member is required, so the kind is unambiguous and begin() below refers to a
    // real entry.
    if (!j.is_object() || j.size() != 1)
        return fail(fmt::format("{}: expected {{\"String\": ...}} or {{\"Regex\": ...}}", where));
    const std::string key = j.begin().key();
    const Json& value = j.begin().value();
    if (!value.is_string())
        return fail(fmt::format("{}.{}: expected a string, found {}", where, key, json_kind(value)));
    const auto text = value.get<std::string>();
    if (key == "String") return literal(text);
    if (key == "Regex") {
        auto re = SimpleRegex::compile(text);
        if (!re) return fail(fmt::format("{}.Regex: {}", where, re.error().message()));
        Pattern p;
        p.regex_ = std::move(*re);
        return p;
    }
    return fail(fmt::format("{}: unknown pattern kind `{}` (expected String or Regex)", where, key));
}

std::optional<std::pair<std::size_t, std::size_t>> Pattern::find(std::string_view text, std::size_t from) const {
    // A set regex_ decides the kind; literal_ is consulted only without one.
    if (regex_) return regex_->find(text, from);
    if (literal_.empty() || from > text.size()) return std::nullopt;
    const auto at = text.find(literal_, from);
    if (at == std::string_view::npos) return std::nullopt;
    // The end is exclusive: "ab" in "xxab" gives 2 and 4.
    return std::make_pair(at, at + literal_.size());
}

}  // namespace kavo::tokenizers
