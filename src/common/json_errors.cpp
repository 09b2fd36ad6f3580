/*
 * Builds error texts for JSON of the wrong shape: invalid_type puts the description from
 * unexpected into its message, while at_line_column makes a suffix from the raw text and a byte
 * offset.
 */
#include "common/json_errors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "common/json_write.hpp"

namespace kavo::json {

std::string unexpected(const nlohmann::json& got) {
    using T = nlohmann::json::value_t;
    switch (got.type()) {
        case T::null:
        case T::discarded: return "null";
        case T::boolean: return fmt::format("boolean `{}`", got.get<bool>());
        // Signed and unsigned are read apart, so values above the int64 maximum keep their digits.
        case T::number_integer: return fmt::format("integer `{}`", got.get<std::int64_t>());
        case T::number_unsigned: return fmt::format("integer `{}`", got.get<std::uint64_t>());
        case T::number_float: {
            std::string num;
            append_f64(num, got.get<double>());
            return fmt::format("floating point `{}`", num);
        }
        case T::string: return "string " + kavo::debug_quoted(got.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
    }
    // Reached only if type() holds none of the listed kinds.
    return "value";
}

std::string invalid_type(const nlohmann::json& got, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(got), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_length(std::size_t len, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string at_line_column(std::string_view text, std::size_t offset) {
    const std::size_t end = std::min(offset, text.size());
    const std::size_t last_lf = text.substr(0, end).rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n'));
    const std::size_t column = last_lf == std::string_view::npos ? end : end - last_lf - 1;
    return fmt::format(" at line {} column {}", line, column);
}

}  // namespace kavo::json
