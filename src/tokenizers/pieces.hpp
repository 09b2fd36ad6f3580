#pragma once
// The text of one sequence on its way to the model: an arena of UTF-8 text and, in order, the
// pieces cut from it. A piece is either text [begin, end) of the arena or a finished added token.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::tokenizers {

inline constexpr std::uint32_t NO_TOKEN = UINT32_MAX;

struct PieceRef {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t token_id = NO_TOKEN;  // an added token's id, or NO_TOKEN for text
    bool at_origin = false;             // starts at offset 0 of the original input
    bool is_token() const noexcept { return token_id != NO_TOKEN; }
};

inline std::string_view piece_text(const std::string& arena, const PieceRef& p) {
    return std::string_view(arena).substr(p.begin, p.end - p.begin);
}

// How matches of a split pattern combine with the text between them.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct SplitChunk {
    std::uint32_t begin;
    std::uint32_t end;
    bool is_match;
};

// Turns the chunks of one text piece (in order, covering it) into output pieces per `behavior`;
// empty pieces are dropped, at_origin passes to the piece that keeps the original start.
void emit_split(const PieceRef& source, const std::vector<SplitChunk>& chunks, SplitBehavior behavior,
                std::vector<PieceRef>& out);

}  // namespace kavo::tokenizers
