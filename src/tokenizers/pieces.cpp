/*
 * Turns the classified chunks of one text piece into output pieces. emit_split decides which
 * chunks to drop, keep or join, and push_piece writes the survivors, so the rules for empty ranges
 * and at_origin sit in one place. Chunks must be in order and adjacent, because a join only moves
 * one edge of a range. For a, -, -, b with both dashes as matches, Removed gives a, b and
 * Contiguous gives a, --, b.
 */
#include "tokenizers/pieces.hpp"

#include <algorithm>

namespace kavo::tokenizers {
namespace {

void push_piece(const PieceRef& source, std::uint32_t begin, std::uint32_t end, std::vector<PieceRef>& out) {
    if (begin >= end) return;
    // Only a piece at the source's own start inherits at_origin; if Removed drops a non-empty
    // first chunk, no output piece carries the flag.
    out.push_back({begin, end, NO_TOKEN, source.at_origin && begin == source.begin});
}

}  // namespace

void emit_split(const PieceRef& source, const std::vector<SplitChunk>& chunks, SplitBehavior behavior,
                std::vector<PieceRef>& out) {
    switch (behavior) {
        case SplitBehavior::Removed:
            for (const auto& c : chunks)
                if (!c.is_match) push_piece(source, c.begin, c.end, out);
            return;
        case SplitBehavior::Isolated:
            for (const auto& c : chunks) push_piece(source, c.begin, c.end, out);
            return;
        case SplitBehavior::Contiguous:
        case SplitBehavior::MergedWithPrevious: {
            // Contiguous joins neighbours with the same flag; MergedWithPrevious glues a match to a
            // preceding non-match (two matches in a row stay apart).
            thread_local std::vector<SplitChunk> merged;
            merged.clear();
            for (const auto& c : chunks) {
                if (!merged.empty()) {
                    auto& last = merged.back();
                    const bool join = behavior == SplitBehavior::Contiguous ? last.is_match == c.is_match
                                                                            : c.is_match && !last.is_match;
                    if (join) {
                        last.end = c.end;
                        // A glued range now counts as a match, so the next match starts its own
                        // piece: a, -, -, b becomes a-, -, b under MergedWithPrevious.
                        last.is_match = c.is_match;
                        continue;
                    }
                }
                merged.push_back(c);
            }
            for (const auto& c : merged) push_piece(source, c.begin, c.end, out);
            return;
        }
        case SplitBehavior::MergedWithNext: {
            thread_local std::vector<SplitChunk> merged;
            merged.clear();
            bool previous_match = false;
            // Going backwards, the chunk after a match is already in merged and can be extended to
            // the left. A match at the very end has nothing to join and stays alone; a, -, -, b
            // gives a, -, -b.
            for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
                if (it->is_match && !previous_match && !merged.empty()) {
                    merged.back().begin = it->begin;
                } else {
                    merged.push_back(*it);
                }
                previous_match = it->is_match;
            }
            for (auto it = merged.rbegin(); it != merged.rend(); ++it) push_piece(source, it->begin, it->end, out);
            return;
        }
    }
}

}  // namespace kavo::tokenizers
