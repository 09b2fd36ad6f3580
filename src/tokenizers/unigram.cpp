/*
 * Splits a word into the vocabulary pieces with the highest total score. parse fills the trie, the
 * scores and the fallback tables, and tokenize then only reads them. tokenize works forward over
 * byte offsets, keeping the best way to reach each one, then walks back from the end to recover
 * the chosen pieces. Stretches marked with the unknown id are joined and handed to push_unknown.
 * The working buffers are per thread and reused between calls.
 */
#include "tokenizers/unigram.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace kavo::tokenizers {
namespace {

constexpr double UNK_PENALTY = 10.0;

// The best way found so far to end a piece at one byte offset: its total score, where that last
// piece starts and its id.
struct Node {
    double score;
    std::uint32_t start;  // UINT32_MAX: not reached
    std::uint32_t id;
};

}  // namespace

Result<ModelPtr> Unigram::parse(const Json& j, std::string_view where) {
    auto model = std::make_unique<Unigram>();
    auto vocab = member(j, where, "vocab");
    if (!vocab) return fail(vocab.error());
    const std::string vocab_path = join_path(where, "vocab");
    if (!(*vocab)->is_array())
        return fail(fmt::format("{}: expected an array, found {}", vocab_path, json_kind(**vocab)));
    // Ids are array positions held in 32 bits, so the count must fit as well.
    if ((*vocab)->size() >= UINT32_MAX) return fail(fmt::format("{}: too many pieces", vocab_path));
    model->scores_.reserve((*vocab)->size());
    double min_score = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < (*vocab)->size(); ++k) {
        const auto& entry = (**vocab)[k];
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
            return fail(fmt::format("{}: expected [piece, score]", index_path(vocab_path, k)));
        const double score = entry[1].get<double>();
        // The position k is both the id in the trie and the index in scores_, so the two must be
        // filled together.
        model->pieces_.insert(entry[0].get_ref<const std::string&>(), static_cast<std::uint32_t>(k));
        model->scores_.push_back(score);
        min_score = std::min(min_score, score);
    }
    if (const Json* unk = optional_member(j, "unk_id")) {
        auto id = as_u32(*unk, join_path(where, "unk_id"));
        if (!id) return fail(id.error());
        if (*id >= model->scores_.size())
            return fail(
                fmt::format("{}.unk_id: {} is not below the vocabulary size {}", where, *id, model->scores_.size()));
        model->unk_id_ = *id;
    }
    auto byte_fallback = get_bool_or(j, where, "byte_fallback", false);
    if (!byte_fallback) return fail(byte_fallback.error());
    model->byte_fallback_ = *byte_fallback;
    // Must follow the loop that inserts the pieces. Byte 10 is looked up as `<0x0A>`; a byte
    // without a piece keeps NONE, which push_unknown tests for.
    for (int b = 0; b < 256; ++b) model->byte_ids_[b] = model->pieces_.find(fmt::format("<0x{:02X}>", b));
    // An unknown character costs 10 more than the worst piece: with a lowest score of -2.5 it
    // scores -12.5. An empty vocabulary has no minimum, and using the infinity would spoil every
    // sum.
    model->unk_score_ = (model->scores_.empty() ? 0.0 : min_score) - UNK_PENALTY;
    return ModelPtr(std::move(model));
}

std::optional<std::uint32_t> Unigram::token_to_id(std::string_view token) const {
    const auto id = pieces_.find(token);
    if (id == ByteTrie::NONE) return std::nullopt;
    return id;
}

Status Unigram::push_unknown(std::string_view text, std::vector<std::uint32_t>& ids) const {
    // The text may itself be a piece, for instance when the input spells out the unknown piece, so
    // it is looked up whole first.
    if (const auto id = pieces_.find(text); id != ByteTrie::NONE) {
        ids.push_back(id);
        return {};
    }
    if (byte_fallback_) {
        // Byte pieces are used for the whole run or not at all; one missing byte sends the run to
        // the unknown id.
        bool all = true;
        for (unsigned char b : text) all = all && byte_ids_[b] != ByteTrie::NONE;
        if (all) {
            for (unsigned char b : text) ids.push_back(byte_ids_[b]);
            return {};
        }
    }
    if (!unk_id_) return fail("Unigram: an unknown token was found but the model has no unk_id");
    ids.push_back(*unk_id_);
    return {};
}

Status Unigram::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
    const std::size_t n = word.size();
    thread_local std::vector<Node> best;
    // One node per byte offset plus the end. Resetting them all keeps results of the previous word
    // out of this one.
    best.assign(n + 1, Node{0.0, UINT32_MAX, 0});
    best[0].start = 0;
    for (std::size_t start = 0; start < n;) {
        // Final by now, because every step goes forward and all earlier starts have been handled.
        // With a=-1, b=-2 and ab=-2.5, offset 2 of `ab` holds -2.5, since a then b gives -3.
        const double base = best[start].score;
        const std::size_t char_len = utf8::lead_length(static_cast<unsigned char>(word[start]));
        bool has_single = false;
        pieces_.for_each_prefix(word.substr(start), [&](std::size_t len, std::uint32_t id) {
            Node& target = best[start + len];
            const double cand = base + scores_[id];
            // Strictly better only: on ties the earlier arrival stays.
            if (target.start == UINT32_MAX || cand > target.score)
                target = {cand, static_cast<std::uint32_t>(start), id};
            if (len == char_len) has_single = true;
        });
        // Without a piece for exactly this character, an unknown step keeps the next character
        // reachable, so the walk back always finds a path. The index stays inside best only if the
        // word is valid UTF-8.
        if (!has_single) {
            Node& target = best[start + char_len];
            const double cand = base + unk_score_;
            if (target.start == UINT32_MAX || cand > target.score) {
                // The id is required even with byte fallback on, since it is what marks the node
                // for push_unknown.
                if (!unk_id_) return fail("Unigram: an unknown token was found but the model has no unk_id");
                target = {cand, static_cast<std::uint32_t>(start), *unk_id_};
            }
        }
        start += char_len;
    }

    // Walk back from the end; runs of unknown nodes fuse into one token.
    thread_local std::vector<std::pair<std::uint32_t, std::uint32_t>> path;  // (start, id) right to left
    path.clear();
    for (std::size_t end = n; end > 0;) {
        const Node& node = best[end];
        path.emplace_back(node.start, node.id);
        end = node.start;
    }
    // Each piece ends where the one to its right starts, so the ends follow from the starts, in
    // the same right-to-left order as path.
    std::size_t end_of = n;
    thread_local std::vector<std::size_t> ends;
    ends.clear();
    for (const auto& [s, id] : path) {
        ends.push_back(end_of);
        end_of = s;
    }
    // Counting down restores reading order. For `abx` with only `ab` known, path is (2, unk), (0,
    // ab): `ab` is pushed first, then bytes 2 to 3 go to push_unknown.
    for (std::size_t k = path.size(); k-- > 0;) {
        const auto [s, id] = path[k];
        if (unk_id_ && id == *unk_id_) {
            std::size_t e = ends[k];
            while (k > 0 && path[k - 1].second == *unk_id_) e = ends[--k];
            if (auto st = push_unknown(word.substr(s, e - s), ids); !st) return st;
            continue;
        }
        ids.push_back(id);
    }
    return {};
}

}  // namespace kavo::tokenizers
