#pragma once
// The file's padding settings.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "tokenizers/encoding.hpp"
#include "tokenizers/json_fields.hpp"
#include "tokenizers/truncation.hpp"

namespace kavo::tokenizers {

struct PaddingParams {
    std::optional<std::uint32_t> fixed_length;  // none: pad to the longest of the batch
    Direction direction = Direction::Right;
    std::uint32_t pad_to_multiple_of = 0;  // 0: no rounding
    std::uint32_t pad_id = 0;
    std::uint32_t pad_type_id = 0;
    std::string pad_token = "[PAD]";

    // Length every encoding of a batch whose longest has `longest` tokens is padded to.
    std::size_t target_length(std::size_t longest) const;
};

Result<std::optional<PaddingParams>> parse_padding(const Json* j, std::string_view where);

// Pads e up to `length` (never shortens it).
void pad_to(Encoding& e, std::size_t length, const PaddingParams& params);

}  // namespace kavo::tokenizers
