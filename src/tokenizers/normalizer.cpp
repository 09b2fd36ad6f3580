/*
 * Turns a JSON description into a tree of normalizer objects. The "type" string selects the class;
 * types with settings read them first, and Sequence calls the same function for each element of
 * its list. Each level extends the path in `where`, which serves both error messages and the
 * nesting limit. Failures come back as Results.
 */
#include "tokenizers/normalizer.hpp"

#include <fmt/format.h>

#include "tokenizers/basic_normalizers.hpp"
#include "tokenizers/bert_normalizer.hpp"
#include "tokenizers/precompiled_charsmap.hpp"
#include "tokenizers/replace_normalizer.hpp"

namespace kavo::tokenizers {

Result<NormalizerPtr> parse_normalizer(const Json& j, std::string_view where) {
    auto type = component_type(j, where);
    // component_type has also verified that j is an object, so the branches below can read members
    // directly.
    if (!type) return fail(type.error());
    const std::string& t = *type;
    if (t == "BertNormalizer") return parse_bert_normalizer(j, where);
    if (t == "Precompiled") return parse_precompiled_normalizer(j, where);
    if (t == "Replace") return parse_replace_normalizer(j, where);
    if (t == "NFC") return std::make_unique<UnicodeFormNormalizer>(NormalForm::NFC);
    if (t == "NFD") return std::make_unique<UnicodeFormNormalizer>(NormalForm::NFD);
    if (t == "NFKC") return std::make_unique<UnicodeFormNormalizer>(NormalForm::NFKC);
    if (t == "NFKD") return std::make_unique<UnicodeFormNormalizer>(NormalForm::NFKD);
    if (t == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (t == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
    if (t == "Nmt") return std::make_unique<NmtNormalizer>();
    if (t == "Strip") {
        // Both sides must be given; there is no default for a missing one.
        auto left = get_bool(j, where, "strip_left");
        if (!left) return fail(left.error());
        auto right = get_bool(j, where, "strip_right");
        if (!right) return fail(right.error());
        return std::make_unique<StripNormalizer>(*left, *right);
    }
    if (t == "Prepend") {
        auto prefix = get_string(j, where, "prepend");
        if (!prefix) return fail(prefix.error());
        return std::make_unique<PrependNormalizer>(std::move(*prefix));
    }
    if (t == "Sequence") {
        // The path grows with each level, so its length bounds the recursion and thereby the
        // stack. One level adds ".normalizers[0]", 15 characters: starting from "normalizer" (10),
        // the path is 505 long after 33 levels and passes, and 520 after 34 and fails.
        if (where.size() > 512) return fail(fmt::format("{}: normalizers nested too deeply", where));
        const std::string list_path = join_path(where, "normalizers");
        auto list = member(j, where, "normalizers");
        if (!list) return fail(list.error());
        if (!(*list)->is_array())
            return fail(fmt::format("{}: expected an array, found {}", list_path, json_kind(**list)));
        std::vector<NormalizerPtr> steps;
        // Steps keep the order of the file. An empty list is accepted and gives a sequence without
        // steps.
        for (std::size_t k = 0; k < (*list)->size(); ++k) {
            auto step = parse_normalizer((**list)[k], index_path(list_path, k));
            // The error already names the failing element through its index path, so it is passed
            // on as it is. Steps built so far are freed with the vector.
            if (!step) return step;
            steps.push_back(std::move(*step));
        }
        return std::make_unique<SequenceNormalizer>(std::move(steps));
    }
    return fail(fmt::format("{}: unsupported normalizer type `{}`", where, t));
}

}  // namespace kavo::tokenizers
