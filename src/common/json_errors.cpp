#include "common/json_errors.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"

namespace kavo::json {

namespace {

// Debug form of a string: double-quoted with Rust-style escapes.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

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
        case T::string: return "string " + debug_string(got.get_ref<const std::string&>());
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
