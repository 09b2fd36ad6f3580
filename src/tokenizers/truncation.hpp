#pragma once
// The file's truncation settings and the cut applied between encoding and post-processing.
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "tokenizers/encoding.hpp"
#include "tokenizers/json_fields.hpp"

namespace kavo::tokenizers {

enum class Direction { Left, Right };
enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
    Direction direction = Direction::Right;
    std::uint32_t max_length = 512;
    TruncationStrategy strategy = TruncationStrategy::LongestFirst;
    std::uint32_t stride = 0;  // only shapes overflow windows, which are not produced
};

Result<std::optional<TruncationParams>> parse_truncation(const Json* j, std::string_view where);
Result<Direction> parse_direction(const Json& j, std::string_view where);

// Keeps the first n tokens (Right) or the last n (Left).
void cut_to(Encoding& e, std::size_t n, Direction direction);

// Cuts a (and b) so that together they hold at most `budget` tokens.
Status truncate_encodings(Encoding& a, Encoding* b, std::size_t budget, const TruncationParams& params);

}  // namespace kavo::tokenizers
