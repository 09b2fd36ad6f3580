/*
 * Parses the padding settings and applies them to encodings. For a batch, target_length turns the
 * longest token count into the common length, and pad_to then fills an encoding up to it. Parsing
 * tells "no padding configured" apart from a failure by returning a successful but empty optional.
 */
#include "tokenizers/padding.hpp"

#include <fmt/format.h>

namespace kavo::tokenizers {
namespace {

// Far above any model's positions; keeps a hostile file from asking for gigabytes per row.
constexpr std::uint32_t MAX_PADDED_LENGTH = 1u << 20;

}  // namespace

std::size_t PaddingParams::target_length(std::size_t longest) const {
    // A fixed length wins even when the longest encoding exceeds it; pad_to then leaves that
    // encoding at its own length.
    std::size_t target = fixed_length ? *fixed_length : longest;
    // Rounds up to the next multiple: 13 with a multiple of 8 leaves 5, so 3 are added to give 16,
    // while 16 stays as it is. Testing for 0 first avoids a division by zero.
    if (pad_to_multiple_of > 0 && target % pad_to_multiple_of != 0)
        target += pad_to_multiple_of - target % pad_to_multiple_of;
    return target;
}

Result<std::optional<PaddingParams>> parse_padding(const Json* j, std::string_view where) {
    if (!j) return std::optional<PaddingParams>{};
    PaddingParams p;
    auto sj = member(*j, where, "strategy");
    if (!sj) return fail(sj.error());
    const std::string spath = join_path(where, "strategy");
    if ((*sj)->is_string() && (*sj)->get<std::string>() == "BatchLongest") {
        p.fixed_length.reset();
    } else if ((*sj)->is_object() && (*sj)->contains("Fixed")) {
        auto n = as_u32((**sj)["Fixed"], spath + ".Fixed");
        if (!n) return fail(n.error());
        // The limit itself, 1048576, is still accepted. The multiple below has the same cap, so a
        // fixed length stays under twice the limit even after rounding.
        if (*n > MAX_PADDED_LENGTH)
            return fail(fmt::format("{}.Fixed: {} exceeds the supported {}", spath, *n, MAX_PADDED_LENGTH));
        p.fixed_length = *n;
    } else {
        return fail(fmt::format("{}: expected \"BatchLongest\" or {{\"Fixed\": n}}", spath));
    }
    auto dj = member(*j, where, "direction");
    if (!dj) return fail(dj.error());
    auto dir = parse_direction(**dj, join_path(where, "direction"));
    if (!dir) return fail(dir.error());
    p.direction = *dir;
    // The one optional setting: absent, null or 0 means no rounding.
    if (const Json* m = optional_member(*j, "pad_to_multiple_of")) {
        auto n = as_u32(*m, join_path(where, "pad_to_multiple_of"));
        if (!n) return fail(n.error());
        if (*n > MAX_PADDED_LENGTH)
            return fail(
                fmt::format("{}.pad_to_multiple_of: {} exceeds the supported {}", where, *n, MAX_PADDED_LENGTH));
        p.pad_to_multiple_of = *n;
    }
    // The pad id, type id and token are required from here on; the defaults in PaddingParams do
    // not stand in for missing members.
    auto pad_id = get_u32(*j, where, "pad_id");
    if (!pad_id) return fail(pad_id.error());
    p.pad_id = *pad_id;
    auto pad_type_id = get_u32(*j, where, "pad_type_id");
    if (!pad_type_id) return fail(pad_type_id.error());
    p.pad_type_id = *pad_type_id;
    auto pad_token = get_string(*j, where, "pad_token");
    if (!pad_token) return fail(pad_token.error());
    p.pad_token = std::move(*pad_token);
    return std::optional<PaddingParams>(std::move(p));
}

void pad_to(Encoding& e, std::size_t length, const PaddingParams& params) {
    // Besides leaving long encodings alone, this keeps the unsigned subtraction below from
    // wrapping.
    if (e.size() >= length) return;
    const std::size_t n = length - e.size();
    if (params.direction == Direction::Right) {
        e.ids.insert(e.ids.end(), n, params.pad_id);
        e.type_ids.insert(e.type_ids.end(), n, params.pad_type_id);
        // Mask 0 marks the filler. All three vectors grow by the same n, which keeps them equally
        // long.
        e.attention_mask.insert(e.attention_mask.end(), n, 0);
    } else {
        // Inserting at the front shifts the tokens back: ids 5, 6 padded to length 4 with pad id 0
        // become 0, 0, 5, 6.
        e.ids.insert(e.ids.begin(), n, params.pad_id);
        e.type_ids.insert(e.type_ids.begin(), n, params.pad_type_id);
        e.attention_mask.insert(e.attention_mask.begin(), n, 0);
    }
}

}  // namespace kavo::tokenizers
