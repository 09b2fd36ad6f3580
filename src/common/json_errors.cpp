#include "common/json_errors.hpp"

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

}  // namespace kavo::json
