/*
 * Turns text into token ids and shapes the result as the loaded settings ask. The single and batch
 * entry points both go through encode_unpadded, which validates the UTF-8, encodes each sequence,
 * truncates to leave room for special tokens, and then post-processes or concatenates. Padding
 * comes last because its target length depends on finished sizes: one encoding's own size, or the
 * longest in a batch. Scratch buffers are thread-local, so concurrent calls do not share them.
 */
#include "tokenizers/tokenizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "tokenizers/batch_pool.hpp"

namespace kavo::tokenizers {
namespace {

// Per-thread scratch space, reused by every sequence a thread encodes.
struct Workspace {
    std::string arena;
    std::string normalized;
    std::vector<PieceRef> raw;
    std::vector<PieceRef> pieces;
    std::vector<PieceRef> words;
    std::vector<PieceRef> scratch;
    std::vector<std::uint32_t> reversed_ids;
    std::vector<std::size_t> reversed_bounds;
};

// The returned buffers keep their contents and capacity between calls on a thread, so a caller
// must clear what it appends to, and views into them last only until that thread's next sequence.
Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

}  // namespace

// Added tokens are searched first, so their id wins over the model's for the same content.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    for (const auto& [content, id] : added_ids_)
        if (content == token) return id;
    return model_->token_to_id(token);
}

// Works in three stages: split out added tokens, normalise the remaining text into one arena, then
// tokenize the words cut from that arena. The limit only saves work: it is checked between words,
// so the result can overshoot it, and truncate_encodings makes the exact cut.
Status Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id, std::optional<std::size_t> limit,
                                  Encoding& out) const {
    // Pieces store 32-bit offsets. Refusing input of 536,870,911 bytes or more leaves
    // normalisation room to grow the text before an arena offset would no longer fit.
    if (text.size() >= UINT32_MAX / 8) return fail("input text is too long");
    Workspace& ws = workspace();
    ws.arena.clear();
    ws.raw.clear();
    ws.pieces.clear();

    if (added_.has_raw()) {
        added_.split_raw(text, ws.raw);
    } else if (!text.empty()) {
        ws.raw.push_back({0, static_cast<std::uint32_t>(text.size()), NO_TOKEN, true});
    }
    for (const auto& seg : ws.raw) {
        if (seg.is_token()) {
            // An added token keeps its raw-text offsets, which do not index the arena;
            // tokenize_word reads only its token_id.
            ws.pieces.push_back(seg);
            continue;
        }
        std::string_view normalized = text.substr(seg.begin, seg.end - seg.begin);
        if (normalizer_) {
            normalizer_->normalize(normalized, ws.normalized);
            // This view points into ws.normalized, which the next segment overwrites, so the text
            // is copied into the arena before the loop moves on.
            normalized = ws.normalized;
        }
        if (normalized.empty()) continue;
        const auto base = static_cast<std::uint32_t>(ws.arena.size());
        ws.arena.append(normalized);
        // Only text starting at byte 0 of the input counts as the origin; text after a leading
        // added token does not.
        const bool at_origin = seg.begin == 0;
        if (!added_.has_normalized()) {
            ws.pieces.push_back({base, static_cast<std::uint32_t>(ws.arena.size()), NO_TOKEN, at_origin});
            continue;
        }
        ws.scratch.clear();
        added_.split_normalized(normalized, ws.scratch);
        for (auto p : ws.scratch) {
            // split_normalized saw the segment alone, so its offsets are shifted to arena
            // positions: with 5 bytes already stored, piece 0..4 becomes 5..9.
            p.begin += base;
            p.end += base;
            p.at_origin = p.at_origin && at_origin;
            ws.pieces.push_back(p);
        }
    }

    const std::vector<PieceRef>* words = &ws.pieces;
    if (pre_tokenizer_) {
        pre_tokenizer_->split(ws.arena, ws.pieces, ws.words);
        words = &ws.words;
    }

    auto tokenize_word = [&](const PieceRef& w, std::vector<std::uint32_t>& ids) -> Status {
        if (w.is_token()) {
            ids.push_back(w.token_id);
            return {};
        }
        return model_->tokenize(piece_text(ws.arena, w), ids);
    };

    const bool from_left = truncation_ && truncation_->direction == Direction::Left;
    if (!limit || !from_left) {
        for (const auto& w : *words) {
            if (auto s = tokenize_word(w, out.ids); !s) return s;
            // Checked after a word is added, so words stay whole here and even a limit of 0
            // encodes one word.
            if (limit && out.ids.size() >= *limit) break;
        }
    } else {
        // Keep whole words from the end until the limit is reached, then restore their order.
        ws.reversed_ids.clear();
        ws.reversed_bounds.clear();
        for (auto it = words->rbegin(); it != words->rend(); ++it) {
            // Each bound marks where a word's ids start. For words [1,2], [3], [4,5] and limit 3,
            // the ids collected are [4,5,3] with bounds 0 and 2; walking the bounds backwards
            // copies [3], then [4,5], giving [3,4,5].
            ws.reversed_bounds.push_back(ws.reversed_ids.size());
            if (auto s = tokenize_word(*it, ws.reversed_ids); !s) return s;
            if (ws.reversed_ids.size() >= *limit) break;
        }
        std::size_t end = ws.reversed_ids.size();
        for (auto b = ws.reversed_bounds.rbegin(); b != ws.reversed_bounds.rend(); ++b) {
            out.ids.insert(out.ids.end(), ws.reversed_ids.begin() + static_cast<std::ptrdiff_t>(*b),
                           ws.reversed_ids.begin() + static_cast<std::ptrdiff_t>(end));
            end = *b;
        }
    }
    // Filled from the final id count so the three arrays have equal length, which cut_to relies
    // on.
    out.type_ids.assign(out.ids.size(), type_id);
    out.attention_mask.assign(out.ids.size(), 1);
    return {};
}

Result<Encoding> Tokenizer::encode_unpadded(std::string_view first, std::optional<std::string_view> second,
                                            bool add_special_tokens) const {
    if (!utf8::is_valid(first) || (second && !utf8::is_valid(*second))) return fail("input is not valid UTF-8");
    std::optional<std::size_t> limit_first;
    std::optional<std::size_t> limit_second;
    if (truncation_) {
        limit_second = truncation_->max_length;
        // Under OnlySecond the first sequence is encoded in full, so that its true length reaches
        // truncate_encodings. With max_length 4, no special tokens and a lone text of six
        // one-token words, stopping at 4 would look like a fit instead of producing the error.
        if (truncation_->strategy != TruncationStrategy::OnlySecond) limit_first = truncation_->max_length;
    }
    Encoding a;
    Encoding b;
    if (auto s = encode_sequence(first, 0, limit_first, a); !s) return fail(s.error());
    if (second) {
        if (auto s = encode_sequence(*second, 1, limit_second, b); !s) return fail(s.error());
    }
    Encoding* pair = second ? &b : nullptr;

    if (truncation_) {
        const std::size_t added =
            (add_special_tokens && post_processor_) ? post_processor_->added_tokens(second.has_value()) : 0;
        // The subtraction below is unsigned and would wrap without this check. Equality is
        // allowed: the budget is then 0 and only special tokens have room.
        if (added > truncation_->max_length)
            return fail(fmt::format("Truncation error: max_length {} is smaller than the {} special tokens added",
                                    truncation_->max_length, added));
        if (auto s = truncate_encodings(a, pair, truncation_->max_length - added, *truncation_); !s)
            return fail(s.error());
    }
    if (!post_processor_ && !pair) return a;
    Encoding out;
    if (post_processor_) {
        post_processor_->process(a, pair, add_special_tokens, out);
    } else {
        concatenate(a, pair, out);
    }
    return out;
}

Result<Encoding> Tokenizer::encode(std::string_view first, std::optional<std::string_view> second,
                                   bool add_special_tokens) const {
    auto e = encode_unpadded(first, second, add_special_tokens);
    if (!e) return e;
    if (padding_) pad_to(*e, padding_->target_length(e->size()), *padding_);
    return e;
}

void Tokenizer::pad_batch(std::vector<Encoding>& encodings) const {
    if (!padding_) return;
    std::size_t longest = 0;
    for (const auto& e : encodings) longest = std::max(longest, e.size());
    const std::size_t target = padding_->target_length(longest);
    for (auto& e : encodings) pad_to(e, target, *padding_);
}

namespace {

// Each call writes only its own slot, so the workers need no lock. Exceptions are turned into
// errors inside the worker, and the scan afterwards goes in index order, so the lowest failing
// index is reported whichever call finished first.
template <typename EncodeOne>
Result<std::vector<Encoding>> run_batch(std::size_t count, EncodeOne encode_one) {
    std::vector<Encoding> encodings(count);
    std::vector<std::optional<Error>> errors(count);
    parallel_for(count, [&](std::size_t i) {
        try {
            auto e = encode_one(i);
            if (e) {
                encodings[i] = std::move(*e);
            } else {
                errors[i] = std::move(e.error());
            }
        } catch (const std::exception& ex) {
            errors[i] = Error(ex.what());
        }
    });
    for (auto& err : errors)
        if (err) return fail(std::move(*err));
    return encodings;
}

}  // namespace

Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                      bool add_special_tokens) const {
    auto result = run_batch(texts.size(),
                            [&](std::size_t i) { return encode_unpadded(texts[i], std::nullopt, add_special_tokens); });
    // Padding waits for the whole batch, since one long text raises the target for its neighbours;
    // a failed batch is returned unpadded.
    if (result) pad_batch(*result);
    return result;
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const TextPair> pairs, bool add_special_tokens) const {
    auto result = run_batch(pairs.size(), [&](std::size_t i) {
        return encode_unpadded(pairs[i].first, pairs[i].second, add_special_tokens);
    });
    if (result) pad_batch(*result);
    return result;
}

}  // namespace kavo::tokenizers
