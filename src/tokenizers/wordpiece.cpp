/*
 * Cuts a word from left to right, taking the longest vocabulary entry at each step. parse builds
 * two tries, one for the start of a word and one for the rest, and tokenize switches between them
 * after the first piece. A word that cannot be finished leaves only the unknown id behind.
 */
#include "tokenizers/wordpiece.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace kavo::tokenizers {

Result<ModelPtr> WordPiece::parse(const Json& j, std::string_view where) {
    auto model = std::make_unique<WordPiece>();
    auto unk = get_string(j, where, "unk_token");
    if (!unk) return fail(unk.error());
    auto prefix = get_string(j, where, "continuing_subword_prefix");
    if (!prefix) return fail(prefix.error());
    auto max_chars = get_u32(j, where, "max_input_chars_per_word");
    if (!max_chars) return fail(max_chars.error());
    auto vocab = member(j, where, "vocab");
    if (!vocab) return fail(vocab.error());
    const std::string vocab_path = join_path(where, "vocab");
    if (!(*vocab)->is_object())
        return fail(fmt::format("{}: expected an object, found {}", vocab_path, json_kind(**vocab)));
    for (const auto& [token, idv] : (*vocab)->items()) {
        auto id = as_u32(idv, join_path(vocab_path, token));
        if (!id) return fail(id.error());
        // NO_ID marks a missing unknown token, so no real token may use it.
        if (*id == NO_ID) return fail(fmt::format("{}: id {} is out of range", join_path(vocab_path, token), *id));
        model->vocab_.insert(token, *id);
        // With prefix `##`, `##ing` is also stored as `ing`. The bare prefix is skipped, as it
        // would leave an empty piece.
        if (!prefix->empty() && token.starts_with(*prefix) && token.size() > prefix->size())
            model->continuation_.insert(std::string_view(token).substr(prefix->size()), *id);
    }
    // The number of entries, which differs from the highest id plus one if the ids have gaps.
    model->vocab_size_ = static_cast<std::uint32_t>((*vocab)->size());
    model->unk_token_ = std::move(*unk);
    // An unknown unk token is only an error once a word needs it.
    model->unk_id_ = model->vocab_.find(model->unk_token_);
    model->max_chars_ = *max_chars;
    // Without a prefix every token may continue a word; the copy must wait until vocab_ is
    // complete.
    if (prefix->empty()) model->continuation_ = model->vocab_;
    return ModelPtr(std::move(model));
}

std::optional<std::uint32_t> WordPiece::token_to_id(std::string_view token) const {
    const auto id = vocab_.find(token);
    if (id == ByteTrie::NONE) return std::nullopt;
    return id;
}

Status WordPiece::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
    auto unknown = [&]() -> Status {
        if (unk_id_ == NO_ID)
            return fail(fmt::format("WordPiece: the unknown token `{}` is not in the vocabulary", unk_token_));
        ids.push_back(unk_id_);
        return {};
    };
    // The limit counts characters, not bytes.
    if (utf8::char_count(word) > max_chars_) return unknown();
    // ids may already hold earlier words, so a failure must cut back to here and not clear it.
    const std::size_t mark = ids.size();
    for (std::size_t start = 0; start < word.size();) {
        const auto& trie = start == 0 ? vocab_ : continuation_;
        // A choice is never undone: with `a`, `ab` and `##bc`, the word `abc` takes `ab`, finds
        // nothing for `c` and becomes unknown, although `a` + `##bc` would fit.
        const auto [len, id] = trie.longest_prefix(word.substr(start));
        if (len == 0) {
            ids.resize(mark);  // the whole word becomes one unknown token
            return unknown();
        }
        ids.push_back(id);
        start += len;
    }
    return {};
}

}  // namespace kavo::tokenizers
