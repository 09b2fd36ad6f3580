/*
 * Builds a post-processor tree from its JSON description. parse_post_processor dispatches on the
 * component type, reads the fields that type needs and calls itself for the members of a Sequence.
 * The first problem ends the parse and is returned as an error that carries the JSON path, which
 * is why `where` is extended at each step down. For templates the special-token table must be read
 * first, since parse_template resolves names against it and the finished object holds ids only.
 */
#include "tokenizers/post_processor.hpp"

#include <map>

#include <fmt/format.h>

#include "tokenizers/post_processors.hpp"

namespace kavo::tokenizers {
namespace {

using SpecialMap = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

// Maps each special token's reference name to the ids it expands to; one name may stand for
// several ids, or for none if the array is empty.
Result<SpecialMap> parse_special_tokens(const Json& j, std::string_view where) {
    if (!j.is_object()) return fail(fmt::format("{}: expected an object, found {}", where, json_kind(j)));
    SpecialMap map;
    for (const auto& [name, tok] : j.items()) {
        const std::string path = join_path(where, name);
        auto ids = member(tok, path, "ids");
        if (!ids) return fail(ids.error());
        if (!(*ids)->is_array())
            return fail(fmt::format("{}.ids: expected an array, found {}", path, json_kind(**ids)));
        std::vector<std::uint32_t> list;
        for (std::size_t k = 0; k < (*ids)->size(); ++k) {
            auto id = as_u32((**ids)[k], index_path(path + ".ids", k));
            if (!id) return fail(id.error());
            list.push_back(*id);
        }
        // The reference name is the "id" member; fall back to the key.
        std::string key = name;
        if (const Json* idj = optional_member(tok, "id"); idj && idj->is_string()) key = idj->get<std::string>();
        // Two entries with the same "id" share one slot, and the one visited later replaces the
        // earlier list.
        map[key] = std::move(list);
    }
    return map;
}

// Converts a template array into items in the same order, which becomes the output order. Names
// are looked up here, so an undefined special token fails at load time and not while encoding.
// `allow_b` is false for the single template, where no second sequence exists.
Result<std::vector<TemplateProcessing::Item>> parse_template(const Json& j, std::string_view where,
                                                             const SpecialMap& specials, bool allow_b) {
    if (!j.is_array()) return fail(fmt::format("{}: expected an array, found {}", where, json_kind(j)));
    std::vector<TemplateProcessing::Item> items;
    for (std::size_t k = 0; k < j.size(); ++k) {
        const std::string path = index_path(where, k);
        const Json& it = j[k];
        // The object's only key is the item kind, so the size check must come before begin() is
        // read below; an empty object has no first member.
        if (!it.is_object() || it.size() != 1)
            return fail(fmt::format("{}: expected {{\"Sequence\": ...}} or {{\"SpecialToken\": ...}}", path));
        const std::string kind = it.begin().key();
        const Json& body = it.begin().value();
        const std::string body_path = join_path(path, kind);
        auto id = get_string(body, body_path, "id");
        if (!id) return fail(id.error());
        auto type_id = get_u32(body, body_path, "type_id");
        if (!type_id) return fail(type_id.error());
        TemplateProcessing::Item item{};
        item.type_id = *type_id;
        if (kind == "Sequence") {
            if (*id != "A" && *id != "B")
                return fail(fmt::format("{}.id: expected \"A\" or \"B\", found \"{}\"", body_path, *id));
            if (*id == "B" && !allow_b)
                return fail(fmt::format("{}: the single template cannot use sequence B", body_path));
            item.is_sequence = true;
            item.second = *id == "B";
        } else if (kind == "SpecialToken") {
            auto found = specials.find(*id);
            if (found == specials.end())
                return fail(fmt::format("{}: special token `{}` is not defined in special_tokens", body_path, *id));
            item.is_sequence = false;
            // The ids are copied into the item, so the template does not depend on `specials` once
            // parsing ends.
            item.ids = found->second;
        } else {
            return fail(fmt::format("{}: unknown template item `{}`", path, kind));
        }
        items.push_back(std::move(item));
    }
    return items;
}

// Reads a two-element array such as ["[SEP]", 102] and returns 102. The string is checked for its
// type but otherwise unused; an id that fails to convert is reported under the path of the whole
// pair.
Result<std::uint32_t> parse_token_pair(const Json& j, std::string_view where, std::string_view key) {
    auto v = member(j, where, key);
    if (!v) return fail(v.error());
    const std::string path = join_path(where, key);
    if (!(*v)->is_array() || (*v)->size() != 2 || !(**v)[0].is_string())
        return fail(fmt::format("{}: expected [token, id]", path));
    return as_u32((**v)[1], path);
}

}  // namespace

Result<PostProcessorPtr> parse_post_processor(const Json& j, std::string_view where) {
    auto type = component_type(j, where);
    if (!type) return fail(type.error());
    const std::string& t = *type;
    if (t == "TemplateProcessing") {
        auto sj = member(j, where, "special_tokens");
        if (!sj) return fail(sj.error());
        auto specials = parse_special_tokens(**sj, join_path(where, "special_tokens"));
        if (!specials) return fail(specials.error());
        auto single_j = member(j, where, "single");
        if (!single_j) return fail(single_j.error());
        auto pair_j = member(j, where, "pair");
        if (!pair_j) return fail(pair_j.error());
        // The same table serves both templates; only the pair template may name sequence B.
        auto single = parse_template(**single_j, join_path(where, "single"), *specials, false);
        if (!single) return fail(single.error());
        auto pair = parse_template(**pair_j, join_path(where, "pair"), *specials, true);
        if (!pair) return fail(pair.error());
        return std::make_unique<TemplateProcessing>(std::move(*single), std::move(*pair));
    }
    if (t == "BertProcessing" || t == "RobertaProcessing") {
        auto sep = parse_token_pair(j, where, "sep");
        if (!sep) return fail(sep.error());
        auto cls = parse_token_pair(j, where, "cls");
        if (!cls) return fail(cls.error());
        // The constructor takes cls before sep, the reverse of the order in which they were read.
        // Both are plain integers, so swapping them would compile without complaint.
        return std::make_unique<ClsSepProcessing>(*cls, *sep, t == "RobertaProcessing");
    }
    if (t == "ByteLevel") return std::make_unique<PassThroughProcessing>();
    if (t == "Sequence") {
        // `where` grows with every nested list, so limiting its length also limits the recursion
        // on deeply nested input.
        if (where.size() > 512) return fail(fmt::format("{}: processors nested too deeply", where));
        const std::string list_path = join_path(where, "processors");
        auto list = member(j, where, "processors");
        if (!list) return fail(list.error());
        if (!(*list)->is_array())
            return fail(fmt::format("{}: expected an array, found {}", list_path, json_kind(**list)));
        std::vector<PostProcessorPtr> steps;
        for (std::size_t k = 0; k < (*list)->size(); ++k) {
            auto step = parse_post_processor((**list)[k], index_path(list_path, k));
            if (!step) return step;
            steps.push_back(std::move(*step));
        }
        // An empty list is accepted; the resulting processor then just joins the sequences with
        // their type ids as encoded.
        return std::make_unique<SequenceProcessing>(std::move(steps));
    }
    return fail(fmt::format("{}: unsupported post-processor type `{}`", where, t));
}

}  // namespace kavo::tokenizers
