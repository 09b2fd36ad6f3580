/*
 * Builds a pre-tokenizer tree from its JSON description. parse_pre_tokenizer dispatches on the
 * component type, checks that type's options and calls itself for the members of a Sequence.
 * Missing options either take a default or fail, depending on the type. Errors carry the JSON path
 * built up in `where`, and the first one stops the parse, so a returned object has had all the
 * options it uses checked.
 */
#include "tokenizers/pre_tokenizer.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "tokenizers/pre_tokenizers.hpp"

namespace kavo::tokenizers {
namespace {

// Requires one code point, not one byte: a multi-byte character such as U+2581 is accepted, while
// an empty string or two characters fail. The count is checked first, so the decode below always
// has a character to read.
Result<char32_t> single_char(const Json& j, std::string_view where, std::string_view key) {
    auto s = get_string(j, where, key);
    if (!s) return fail(s.error());
    if (s->empty() || utf8::char_count(*s) != 1)
        return fail(fmt::format("{}: expected exactly one character, found \"{}\"", join_path(where, key), *s));
    std::size_t i = 0;
    return utf8::decode(*s, i);
}

// Reads the Metaspace options, with `replacement` required and the others optional. When
// prepend_scheme is present it decides alone and add_prefix_space is not even read, so the older
// field cannot contradict it.
Result<PreTokenizerPtr> parse_metaspace(const Json& j, std::string_view where) {
    auto replacement = single_char(j, where, "replacement");
    if (!replacement) return fail(replacement.error());
    PrependScheme scheme = PrependScheme::Always;
    if (const Json* ps = optional_member(j, "prepend_scheme")) {
        const std::string path = join_path(where, "prepend_scheme");
        if (!ps->is_string()) return fail(fmt::format("{}: expected a string, found {}", path, json_kind(*ps)));
        const auto& v = ps->get_ref<const std::string&>();
        if (v == "always") {
            scheme = PrependScheme::Always;
        } else if (v == "first") {
            scheme = PrependScheme::First;
        } else if (v == "never") {
            scheme = PrependScheme::Never;
        } else {
            return fail(fmt::format("{}: unknown scheme \"{}\" (expected always, first or never)", path, v));
        }
    } else {
        // Files from before prepend schemes: add_prefix_space false means never.
        auto add_prefix = get_bool_or(j, where, "add_prefix_space", true);
        if (!add_prefix) return fail(add_prefix.error());
        // True, or an absent field, leaves the scheme at Always; the older flag has no way to
        // express First.
        if (!*add_prefix) scheme = PrependScheme::Never;
    }
    auto split = get_bool_or(j, where, "split", true);
    if (!split) return fail(split.error());
    return std::make_unique<MetaspacePreTokenizer>(*replacement, scheme, *split);
}

}  // namespace

// Names are matched exactly, including case, so "removed" is an error and not a fallback to some
// default.
Result<SplitBehavior> parse_split_behavior(const Json& j, std::string_view where) {
    if (!j.is_string()) return fail(fmt::format("{}: expected a string, found {}", where, json_kind(j)));
    const auto& v = j.get_ref<const std::string&>();
    if (v == "Removed") return SplitBehavior::Removed;
    if (v == "Isolated") return SplitBehavior::Isolated;
    if (v == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (v == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (v == "Contiguous") return SplitBehavior::Contiguous;
    return fail(fmt::format("{}: unknown behavior \"{}\"", where, v));
}

Result<PreTokenizerPtr> parse_pre_tokenizer(const Json& j, std::string_view where) {
    auto type = component_type(j, where);
    if (!type) return fail(type.error());
    const std::string& t = *type;
    if (t == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
    if (t == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
    // Delimiter 0 is the marker for splitting at any white space, so one class serves both this
    // type and CharDelimiterSplit.
    if (t == "WhitespaceSplit") return std::make_unique<CharSplitPreTokenizer>(0);
    if (t == "Metaspace") return parse_metaspace(j, where);
    if (t == "CharDelimiterSplit") {
        auto d = single_char(j, where, "delimiter");
        if (!d) return fail(d.error());
        // A NUL delimiter would be taken for the white space marker and silently change what the
        // splitter does, so it is refused here.
        if (*d == 0) return fail(fmt::format("{}.delimiter: NUL is not a usable delimiter", where));
        return std::make_unique<CharSplitPreTokenizer>(*d);
    }
    if (t == "Punctuation") {
        // Behavior is optional for Punctuation and defaults to Isolated, which keeps each
        // punctuation character as a piece of its own; Split below insists on the field.
        SplitBehavior behavior = SplitBehavior::Isolated;
        if (const Json* b = optional_member(j, "behavior")) {
            auto parsed = parse_split_behavior(*b, join_path(where, "behavior"));
            if (!parsed) return fail(parsed.error());
            behavior = *parsed;
        }
        return std::make_unique<PunctuationPreTokenizer>(behavior);
    }
    if (t == "Digits") {
        auto individual = get_bool(j, where, "individual_digits");
        if (!individual) return fail(individual.error());
        return std::make_unique<DigitsPreTokenizer>(*individual);
    }
    if (t == "Split") {
        auto pj = member(j, where, "pattern");
        if (!pj) return fail(pj.error());
        // The pattern is compiled or rejected at this point, before the other fields are looked
        // at, so a file with several mistakes reports the pattern first.
        auto pattern = Pattern::parse(**pj, join_path(where, "pattern"));
        if (!pattern) return fail(pattern.error());
        auto bj = member(j, where, "behavior");
        if (!bj) return fail(bj.error());
        auto behavior = parse_split_behavior(**bj, join_path(where, "behavior"));
        if (!behavior) return fail(behavior.error());
        auto invert = get_bool(j, where, "invert");
        if (!invert) return fail(invert.error());
        return std::make_unique<SplitPreTokenizer>(std::move(*pattern), *behavior, *invert);
    }
    if (t == "Sequence") {
        // The path gets longer with every nested list, so capping its length bounds the recursion
        // before a deeply nested file can exhaust the stack.
        if (where.size() > 512) return fail(fmt::format("{}: pre-tokenizers nested too deeply", where));
        const std::string list_path = join_path(where, "pretokenizers");
        auto list = member(j, where, "pretokenizers");
        if (!list) return fail(list.error());
        if (!(*list)->is_array())
            return fail(fmt::format("{}: expected an array, found {}", list_path, json_kind(**list)));
        std::vector<PreTokenizerPtr> steps;
        for (std::size_t k = 0; k < (*list)->size(); ++k) {
            auto step = parse_pre_tokenizer((**list)[k], index_path(list_path, k));
            // A failing member aborts the whole sequence; its error already holds the full path,
            // including the index, and is passed on unchanged.
            if (!step) return step;
            steps.push_back(std::move(*step));
        }
        // The order of the array is kept, and it matters: each step works on the pieces the
        // previous one produced.
        return std::make_unique<SequencePreTokenizer>(std::move(steps));
    }
    return fail(fmt::format("{}: unsupported pre-tokenizer type `{}`", where, t));
}

}  // namespace kavo::tokenizers
