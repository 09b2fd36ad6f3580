/*
 * Finds added tokens in text and cuts it into text and token pieces. The constructor sorts tokens
 * into a raw and a normalized trie, each with a table of possible first bytes; split scans with
 * one such pair. Trie values are indexes into tokens_, which gives the flags and id of a match.
 */
#include "tokenizers/added_vocabulary.hpp"

#include "common/utf8.hpp"
#include "tokenizers/unicode_props.hpp"

namespace kavo::tokenizers {
namespace {

bool word_char_before(std::string_view s, std::size_t at) {
    if (at == 0) return false;
    std::size_t i = utf8::prev_start(s, at);
    return is_word_char(utf8::decode(s, i));
}

bool word_char_at(std::string_view s, std::size_t at) {
    if (at >= s.size()) return false;
    return is_word_char(utf8::decode(s, at));
}

}  // namespace

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)) {
    std::string normalized;
    // Skipped tokens stay in tokens_, so k remains a correct index and size() still counts them.
    for (std::uint32_t k = 0; k < tokens_.size(); ++k) {
        const auto& t = tokens_[k];
        if (t.content.empty()) continue;
        if (!t.normalized) {
            raw_.insert(t.content, k);
            raw_first_[static_cast<unsigned char>(t.content[0])] = true;
            has_raw_ = true;
            continue;
        }
        if (normalizer) {
            normalizer->normalize(t.content, normalized);
        } else {
            normalized = t.content;
        }
        // A pattern that normalizes to nothing could never match, since split treats length 0 as
        // no match.
        if (normalized.empty()) continue;
        normalized_.insert(normalized, k);
        normalized_first_[static_cast<unsigned char>(normalized[0])] = true;
        has_normalized_ = true;
    }
}

void AddedVocabulary::split(const ByteTrie& trie, const std::array<bool, 256>& first, std::string_view text,
                            std::vector<PieceRef>& out) const {
    std::size_t start_offset = 0;  // end of the previous match
    std::size_t i = 0;
    while (i < text.size()) {
        // The table spares a trie lookup at bytes that begin no pattern.
        if (!first[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        const auto [len, index] = trie.longest_prefix(text.substr(i));
        if (len == 0) {
            ++i;
            continue;
        }
        std::size_t start = i;
        std::size_t stop = i + len;
        i = stop;
        const AddedToken& tok = tokens_[index];
        // A rejected match is skipped whole, and no shorter pattern is tried: "cat" in "concat"
        // moves i from 3 to 6 and stays in the surrounding text piece.
        if (tok.single_word && (word_char_before(text, start) || word_char_at(text, stop))) continue;
        // Stripping widens the token piece over white space, but never back past the previous
        // match. With both flags, "<m>" in "a  <m> b" grows from [3,6) to [1,7), giving text
        // [0,1), the token, then text [7,8).
        if (tok.lstrip) {
            while (start > start_offset) {
                std::size_t p = utf8::prev_start(text, start);
                std::size_t probe = p;
                if (!utf8::is_white_space(utf8::decode(text, probe))) break;
                start = p;
            }
        }
        if (tok.rstrip) {
            while (stop < text.size()) {
                std::size_t probe = stop;
                if (!utf8::is_white_space(utf8::decode(text, probe))) break;
                stop = probe;
            }
            i = stop;
        }
        // The last field is true only for a text piece that begins at offset 0 of this text.
        if (start_offset < start)
            out.push_back({static_cast<std::uint32_t>(start_offset), static_cast<std::uint32_t>(start), NO_TOKEN,
                           start_offset == 0});
        out.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop), tok.id, false});
        start_offset = stop;
    }
    if (start_offset < text.size())
        out.push_back({static_cast<std::uint32_t>(start_offset), static_cast<std::uint32_t>(text.size()), NO_TOKEN,
                       start_offset == 0});
}

}  // namespace kavo::tokenizers
