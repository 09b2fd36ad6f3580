// Reading a tokenizer.json document into a Tokenizer.
#include <algorithm>

#include <fmt/format.h>

#include "tokenizers/tokenizer.hpp"

namespace kavo::tokenizers {
namespace {

// A missing list gives an empty result, and the first bad entry ends parsing with an error that
// carries its index path. List order is kept, because from_json hands out new ids in that order.
Result<std::vector<AddedToken>> parse_added_tokens(const Json* j) {
    std::vector<AddedToken> tokens;
    if (!j) return tokens;
    if (!j->is_array()) return fail(fmt::format("added_tokens: expected an array, found {}", json_kind(*j)));
    for (std::size_t k = 0; k < j->size(); ++k) {
        const std::string where = index_path("added_tokens", k);
        const Json& t = (*j)[k];
        AddedToken tok;
        auto content = get_string(t, where, "content");
        if (!content) return fail(content.error());
        tok.content = std::move(*content);
        auto special = get_bool_or(t, where, "special", false);
        if (!special) return fail(special.error());
        tok.special = *special;
        auto single_word = get_bool_or(t, where, "single_word", false);
        auto lstrip = get_bool_or(t, where, "lstrip", false);
        auto rstrip = get_bool_or(t, where, "rstrip", false);
        // The default depends on `special`, which therefore has to be read first: a special token
        // is matched against raw text unless the file says otherwise, an ordinary one against
        // normalised text.
        auto normalized = get_bool_or(t, where, "normalized", !tok.special);
        // All four results are checked before any is dereferenced; if several are bad, the first
        // in this order is reported.
        for (auto* r : {&single_word, &lstrip, &rstrip, &normalized})
            if (!*r) return fail(r->error());
        tok.single_word = *single_word;
        tok.lstrip = *lstrip;
        tok.rstrip = *rstrip;
        tok.normalized = *normalized;
        // A stated id must still be a valid 32-bit number, although from_json later replaces it
        // with the one it works out.
        if (const Json* id = optional_member(t, "id")) {
            auto v = as_u32(*id, where + ".id");
            if (!v) return fail(v.error());
            tok.id = *v;
        }
        tokens.push_back(std::move(tok));
    }
    return tokens;
}

}  // namespace

// Builds the parts in dependency order: the model first, because added tokens take ids from its
// vocabulary, and the added vocabulary last, because it needs the normalizer and the final ids.
// The inner try gives malformed JSON its own message; the outer one turns other standard
// exceptions into a failed result, so callers handle one kind of error.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
    try {
        Json j;
        try {
            j = Json::parse(json_text);
        } catch (const Json::parse_error& e) {
            return fail(fmt::format("invalid JSON: {}", e.what()));
        }
        if (!j.is_object()) return fail(fmt::format("expected a JSON object at the top level, found {}", json_kind(j)));
        // A file without a version is accepted; one that is present must be the string "1.0", so
        // the number 1.0 is refused.
        if (const Json* v = optional_member(j, "version")) {
            if (!v->is_string() || v->get<std::string>() != "1.0")
                return fail(fmt::format("version: unsupported version {} (expected \"1.0\")", v->dump()));
        }

        Tokenizer tok;
        auto model_j = member(j, "", "model");
        if (!model_j) return fail(model_j.error());
        auto model = parse_model(**model_j, "model");
        if (!model) return fail(model.error());
        tok.model_ = std::move(*model);

        // The normalizer, pre-tokenizer and post-processor are optional. An absent one leaves its
        // pointer null, which the encoding code tests before use.
        if (const Json* n = optional_member(j, "normalizer")) {
            auto normalizer = parse_normalizer(*n, "normalizer");
            if (!normalizer) return fail(normalizer.error());
            tok.normalizer_ = std::move(*normalizer);
        }
        if (const Json* p = optional_member(j, "pre_tokenizer")) {
            auto pre = parse_pre_tokenizer(*p, "pre_tokenizer");
            if (!pre) return fail(pre.error());
            tok.pre_tokenizer_ = std::move(*pre);
        }
        if (const Json* p = optional_member(j, "post_processor")) {
            auto post = parse_post_processor(*p, "post_processor");
            if (!post) return fail(post.error());
            tok.post_processor_ = std::move(*post);
        }
        auto truncation = parse_truncation(optional_member(j, "truncation"), "truncation");
        if (!truncation) return fail(truncation.error());
        tok.truncation_ = *truncation;
        auto padding = parse_padding(optional_member(j, "padding"), "padding");
        if (!padding) return fail(padding.error());
        tok.padding_ = std::move(*padding);

        auto added = parse_added_tokens(optional_member(j, "added_tokens"));
        if (!added) return fail(added.error());
        // Ids come from the model's vocabulary when it has the content; new tokens are numbered
        // after the vocabulary (or after the highest added id), whatever id the file states.
        const std::uint32_t vocab_size = tok.model_->vocab_size();
        std::vector<AddedToken> kept;
        for (auto& t : *added) {
            // An empty token is dropped before numbering, so it uses up no id.
            if (t.content.empty()) continue;
            std::optional<std::uint32_t> id;
            // Content already seen in this list reuses its id, so a repeated entry does not
            // advance the numbering.
            for (const auto& [content, existing] : tok.added_ids_)
                if (content == t.content) id = existing;
            if (!id) id = tok.model_->token_to_id(t.content);
            if (!id) {
                if (tok.added_ids_.empty()) {
                    id = vocab_size;
                } else {
                    std::uint32_t highest = 0;
                    for (const auto& [content, existing] : tok.added_ids_) highest = std::max(highest, existing);
                    // With a vocabulary of 100, a first new token gets 100 and the next 101. If
                    // the only earlier entry was found in the model as id 5, the highest is below
                    // 100, so the new token gets 100. If an earlier entry has id 120, the next is
                    // 121.
                    id = (highest >= vocab_size || vocab_size == 0) ? highest + 1 : vocab_size;
                }
            }
            t.id = *id;
            // The content is copied here before the next statement moves the token away; swapping
            // the two would record a moved-from string.
            tok.added_ids_.emplace_back(t.content, *id);
            kept.push_back(std::move(t));
        }
        tok.added_ = AddedVocabulary(std::move(kept), tok.normalizer_.get());
        return tok;
    } catch (const std::exception& e) {
        return fail(fmt::format("invalid tokenizer definition: {}", e.what()));
    }
}

}  // namespace kavo::tokenizers
