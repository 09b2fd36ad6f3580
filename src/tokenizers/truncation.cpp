/*
 * Reads the truncation settings and shortens encodings to a token budget. The parser turns the
 * JSON member into parameters, truncate_encodings decides how many tokens each sequence keeps
 * under the chosen strategy, and cut_to removes the rest from one end. The budget passed in
 * already excludes special tokens.
 */
#include "tokenizers/truncation.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kavo::tokenizers {

Result<Direction> parse_direction(const Json& j, std::string_view where) {
    if (j.is_string()) {
        const auto& v = j.get_ref<const std::string&>();
        if (v == "Right") return Direction::Right;
        if (v == "Left") return Direction::Left;
        return fail(fmt::format("{}: unknown direction \"{}\" (expected Left or Right)", where, v));
    }
    return fail(fmt::format("{}: expected a string, found {}", where, json_kind(j)));
}

// A null member succeeds with an empty optional, meaning no truncation, which callers can tell
// apart from a failed parse. A missing direction keeps the default, Right.
Result<std::optional<TruncationParams>> parse_truncation(const Json* j, std::string_view where) {
    if (!j) return std::optional<TruncationParams>{};
    TruncationParams p;
    auto max_length = get_u32(*j, where, "max_length");
    if (!max_length) return fail(max_length.error());
    p.max_length = *max_length;
    auto stride = get_u32(*j, where, "stride");
    if (!stride) return fail(stride.error());
    p.stride = *stride;
    auto strategy = get_string(*j, where, "strategy");
    if (!strategy) return fail(strategy.error());
    if (*strategy == "LongestFirst") {
        p.strategy = TruncationStrategy::LongestFirst;
    } else if (*strategy == "OnlyFirst") {
        p.strategy = TruncationStrategy::OnlyFirst;
    } else if (*strategy == "OnlySecond") {
        p.strategy = TruncationStrategy::OnlySecond;
    } else {
        return fail(fmt::format("{}.strategy: unknown strategy \"{}\"", where, *strategy));
    }
    if (const Json* d = optional_member(*j, "direction")) {
        auto dir = parse_direction(*d, join_path(where, "direction"));
        if (!dir) return fail(dir.error());
        p.direction = *dir;
    }
    return std::optional<TruncationParams>(p);
}

// The parallel arrays are cut identically so that index i still describes one token. Cutting 6
// tokens to 4 on the left drops the first 2. The early return keeps the unsigned subtraction from
// wrapping and resize from growing the arrays.
void cut_to(Encoding& e, std::size_t n, Direction direction) {
    if (e.size() <= n) return;
    if (direction == Direction::Left) {
        const auto drop = static_cast<std::ptrdiff_t>(e.size() - n);
        e.ids.erase(e.ids.begin(), e.ids.begin() + drop);
        e.type_ids.erase(e.type_ids.begin(), e.type_ids.begin() + drop);
        e.attention_mask.erase(e.attention_mask.begin(), e.attention_mask.begin() + drop);
    } else {
        e.ids.resize(n);
        e.type_ids.resize(n);
        e.attention_mask.resize(n);
    }
}

Status truncate_encodings(Encoding& a, Encoding* b, std::size_t budget, const TruncationParams& params) {
    // Handled apart because with no budget the single-sequence strategies would have to empty
    // their target, which the length check below rejects.
    if (budget == 0) {
        cut_to(a, 0, params.direction);
        if (b) cut_to(*b, 0, params.direction);
        return {};
    }
    const std::size_t total = a.size() + (b ? b->size() : 0);
    if (total <= budget) return {};
    if (params.strategy == TruncationStrategy::LongestFirst) {
        if (!b) {
            cut_to(a, budget, params.direction);
            return {};
        }
        // The shorter keeps everything when it fits in half; otherwise the budget is halved, the
        // second sequence getting the odd token on ties.
        const bool swap = a.size() > b->size();
        std::size_t shorter = swap ? b->size() : a.size();
        std::size_t longer;
        // With sizes 10 and 3 and budget 8, the 3 fits in half, so the sizes become 5 and 3. With
        // 10 and 6 and budget 7, it does not: the shorter gets 3 and the longer 4.
        if (shorter * 2 <= budget) {
            longer = budget - shorter;
        } else {
            shorter = budget / 2;
            longer = budget - shorter;
        }
        cut_to(a, swap ? longer : shorter, params.direction);
        cut_to(*b, swap ? shorter : longer, params.direction);
        return {};
    }
    // One sequence bears the whole excess: sizes 4 and 6 with budget 7 under OnlySecond remove 3,
    // leaving 4 and 3.
    const std::size_t to_remove = total - budget;
    Encoding* target = params.strategy == TruncationStrategy::OnlyFirst ? &a : b;
    if (!target) return fail("Truncation error: Second sequence not provided");
    // Equality fails too, so these strategies leave at least one token in the sequence they cut.
    if (target->size() <= to_remove)
        return fail("Truncation error: Sequence to truncate too short to respect the provided max_length");
    cut_to(*target, target->size() - to_remove, params.direction);
    return {};
}

}  // namespace kavo::tokenizers
