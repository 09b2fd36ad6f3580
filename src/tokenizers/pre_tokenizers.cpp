/*
 * Cuts text pieces into smaller ones by character class, delimiter or pattern, and copies
 * added-token pieces through untouched. Pieces are byte offsets into the shared arena, so most
 * splitters only compute new ranges; Metaspace appends rewritten text and points its pieces there.
 * Simple splitters emit ranges directly, while those with a configurable behavior first build
 * chunks covering the piece and hand them to emit_split. Each splitter that clears `out` first
 * needs `in` to be a different vector, which SequencePreTokenizer ensures by alternating two
 * buffers.
 */
#include "tokenizers/pre_tokenizers.hpp"

#include "common/utf8.hpp"
#include "tokenizers/unicode_props.hpp"

namespace kavo::tokenizers {
namespace {

// Chunks of one piece where every character satisfying `pred` is its own match.
template <typename Pred>
void per_char_chunks(const std::string& arena, const PieceRef& p, Pred pred, std::vector<SplitChunk>& chunks) {
    // The vector is reused between pieces, so leftovers must go first. The result covers the piece
    // without gaps, as emit_split requires: for "a12" with digits as matches it is a (no match), 1
    // (match), 2 (match).
    chunks.clear();
    const std::string_view s(arena);
    std::size_t run_start = p.begin;
    for (std::size_t i = p.begin; i < p.end;) {
        const std::size_t start = i;
        const char32_t c = utf8::decode(s, i);
        // decode has already moved `i` past the character, so skipping here simply lets the
        // current unmatched run grow.
        if (!pred(c)) continue;
        if (run_start < start)
            chunks.push_back({static_cast<std::uint32_t>(run_start), static_cast<std::uint32_t>(start), false});
        chunks.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i), true});
        run_start = i;
    }
    if (run_start < p.end) chunks.push_back({static_cast<std::uint32_t>(run_start), p.end, false});
}

// Splits every piece that is not yet a token at each character satisfying
// `pred`, as `behavior` says.
template <typename Pred>
void split_at_chars(const std::string& arena, const std::vector<PieceRef>& in, Pred pred, SplitBehavior behavior,
                    std::vector<PieceRef>& out) {
    out.clear();
    thread_local std::vector<SplitChunk> chunks;
    for (const auto& p : in) {
        if (p.is_token()) {
            out.push_back(p);
            continue;
        }
        per_char_chunks(arena, p, pred, chunks);
        emit_split(p, chunks, behavior, out);
    }
}

// Drops empty ranges, so callers can emit a word at every boundary without checking whether one
// was open. As in push_piece, at_origin survives only for a range that begins where the source
// piece does.
void push_range(const PieceRef& p, std::size_t begin, std::size_t end, std::vector<PieceRef>& out) {
    if (begin >= end) return;
    out.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), NO_TOKEN,
                   p.at_origin && begin == p.begin});
}

}  // namespace

void BertPreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const {
    out.clear();
    const std::string_view s(arena);
    for (const auto& p : in) {
        if (p.is_token()) {
            out.push_back(p);
            continue;
        }
        // `word` marks the start of the word not yet emitted. White space ends it and vanishes,
        // punctuation ends it and becomes its own piece: "Hi, you" gives "Hi", ",", "you".
        std::size_t word = p.begin;
        for (std::size_t i = p.begin; i < p.end;) {
            const std::size_t start = i;
            const auto b = static_cast<unsigned char>(s[i]);
            bool space;
            bool punct;
            // Bytes below 0x80 are whole characters in UTF-8, so the common case skips decoding.
            // Both branches must move `i` forward, or the loop would not end.
            if (b < 0x80) {
                ++i;
                space = b == ' ' || (b >= 0x09 && b <= 0x0D);
                punct = is_ascii_punctuation(b);
            } else {
                const char32_t c = utf8::decode(s, i);
                space = utf8::is_white_space(c);
                punct = !space && is_bert_punctuation(c);
            }
            if (!space && !punct) continue;
            push_range(p, word, start, out);
            if (punct) push_range(p, start, i, out);
            word = i;
        }
        push_range(p, word, p.end, out);
    }
}

void WhitespacePreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in,
                                   std::vector<PieceRef>& out) const {
    out.clear();
    const std::string_view s(arena);
    for (const auto& p : in) {
        if (p.is_token()) {
            out.push_back(p);
            continue;
        }
        // 0: white space, 1: word run, 2: other run
        int run_kind = 0;
        std::size_t run_start = p.begin;
        for (std::size_t i = p.begin; i < p.end;) {
            const std::size_t start = i;
            const char32_t c = utf8::decode(s, i);
            // The word test comes first and wins if a character were to satisfy both. A run ends
            // when the kind changes, so "ab!? c" gives "ab", "!?", "c", with the two signs kept
            // together.
            const int kind = is_word_char(c) ? 1 : utf8::is_white_space(c) ? 0 : 2;
            if (kind == run_kind) continue;
            if (run_kind != 0) push_range(p, run_start, start, out);
            run_kind = kind;
            run_start = start;
        }
        if (run_kind != 0) push_range(p, run_start, p.end, out);
    }
}

void CharSplitPreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in,
                                  std::vector<PieceRef>& out) const {
    out.clear();
    const std::string_view s(arena);
    for (const auto& p : in) {
        if (p.is_token()) {
            out.push_back(p);
            continue;
        }
        std::size_t word = p.begin;
        for (std::size_t i = p.begin; i < p.end;) {
            const std::size_t start = i;
            const char32_t c = utf8::decode(s, i);
            // Delimiters are dropped, and neighbouring ones leave an empty range between them that
            // push_range discards: "a  b" gives "a", "b".
            if (delimiter_ == 0 ? !utf8::is_white_space(c) : c != delimiter_) continue;
            push_range(p, word, start, out);
            word = i;
        }
        push_range(p, word, p.end, out);
    }
}

MetaspacePreTokenizer::MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
    : scheme_(scheme), split_(split) {
    // Stored as UTF-8 so that searching and appending work on bytes; the replacement may take more
    // than one byte.
    utf8::append(replacement_, replacement);
}

void MetaspacePreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in,
                                  std::vector<PieceRef>& out) const {
    out.clear();
    for (const auto& p : in) {
        if (p.is_token()) {
            out.push_back(p);
            continue;
        }
        // Rewrite the piece at the end of the arena: spaces replaced, prefix added.
        const auto text_len = p.end - p.begin;
        // A leading space turns into the replacement during the rewrite, so it counts as already
        // present; otherwise " a" would receive two.
        const bool starts_with_rep = std::string_view(arena).substr(p.begin, text_len).starts_with(replacement_) ||
                                     (text_len > 0 && arena[p.begin] == ' ');
        const bool prepend =
            !starts_with_rep && (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.at_origin));
        const std::size_t begin = arena.size();
        if (prepend) arena.append(replacement_);
        // Working byte by byte is fine because a space byte never occurs inside a multi-byte UTF-8
        // character. The source is read by index, since appending may reallocate the arena and
        // invalidate pointers or views into it.
        for (std::uint32_t i = p.begin; i < p.end; ++i) {
            if (arena[i] == ' ') {
                arena.append(replacement_);
            } else {
                arena.push_back(arena[i]);
            }
        }
        const std::size_t end = arena.size();
        // The rewritten piece starts at a new offset but still stands for the same input, so it
        // takes over at_origin directly.
        PieceRef rewritten{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), NO_TOKEN, p.at_origin};
        if (!split_) {
            out.push_back(rewritten);
            continue;
        }
        // Every replacement character starts a new piece.
        const std::string_view s(arena);
        std::size_t piece_start = begin;
        // Searching from begin + 1 skips a replacement at the very start, which already opens the
        // first piece. With "_" as replacement, "_a_b" is cut at offset 2 into "_a" and "_b", and
        // "a__b" gives "a", "_", "_b".
        for (std::size_t at = s.find(replacement_, begin + 1); at != std::string_view::npos && at < end;
             at = s.find(replacement_, at + replacement_.size())) {
            if (at > piece_start) push_range(rewritten, piece_start, at, out);
            piece_start = at;
        }
        push_range(rewritten, piece_start, end, out);
    }
}

void PunctuationPreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in,
                                    std::vector<PieceRef>& out) const {
    split_at_chars(
        arena, in, [](char32_t c) { return is_bert_punctuation(c); }, behavior_, out);
}

void DigitsPreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const {
    split_at_chars(
        arena, in, [](char32_t c) { return is_numeric(c); },
        individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous, out);
}

void SplitPreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const {
    out.clear();
    thread_local std::vector<SplitChunk> chunks;
    const std::string_view s(arena);
    for (const auto& p : in) {
        if (p.is_token()) {
            out.push_back(p);
            continue;
        }
        chunks.clear();
        const auto text = s.substr(p.begin, p.end - p.begin);
        std::size_t prev = 0;
        // Match offsets are relative to `text`, so p.begin is added back. For a piece at 10
        // holding "a-b" with a match on the dash, the chunks are [10,11), [11,12) and [12,13).
        // `invert_` swaps the flags, making the text between matches count as the match.
        pattern_.for_each_match(text, [&](std::size_t begin, std::size_t end) {
            if (begin > prev)
                chunks.push_back(
                    {static_cast<std::uint32_t>(p.begin + prev), static_cast<std::uint32_t>(p.begin + begin), invert_});
            chunks.push_back(
                {static_cast<std::uint32_t>(p.begin + begin), static_cast<std::uint32_t>(p.begin + end), !invert_});
            prev = end;
        });
        // Adds the text after the last match; without any match this is the whole piece as one
        // chunk.
        if (prev < text.size()) chunks.push_back({static_cast<std::uint32_t>(p.begin + prev), p.end, invert_});
        emit_split(p, chunks, behavior_, out);
    }
}

void SequencePreTokenizer::split(std::string& arena, const std::vector<PieceRef>& in,
                                 std::vector<PieceRef>& out) const {
    // A copy, because `in` is const and the steps need two buffers to alternate between. With no
    // steps the input comes out unchanged.
    std::vector<PieceRef> current = in;
    for (const auto& step : steps_) {
        step->split(arena, current, out);
        // The swap makes this step's result the next input and leaves the old input in `out`, to
        // be cleared by the next step. After the loop the result is in `current`, hence the final
        // swap.
        current.swap(out);
    }
    out.swap(current);
}

}  // namespace kavo::tokenizers
