/*
 * Reads typed values out of JSON objects and reports problems as failed Results that carry the
 * path of the offending value. The required getters go through member and then check the kind; the
 * "_or" variants first ask optional_member whether there is a value at all. The path helpers build
 * the names that nested parsers pass down as `where`.
 */
#include "tokenizers/json_fields.hpp"

#include <fmt/format.h>

namespace kavo::tokenizers {

std::string join_path(std::string_view where, std::string_view key) {
    // The top-level object has an empty path, so its members get no leading dot: "" and "model"
    // give "model", while "model" and "vocab" give "model.vocab".
    return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

std::string index_path(std::string_view where, std::size_t i) { return fmt::format("{}[{}]", where, i); }

std::string json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_float: return "a fractional number";
        case Json::value_t::number_integer:
        // The library stores signed and unsigned integers as separate kinds; messages treat them
        // as one.
        case Json::value_t::number_unsigned: return "an integer";
        default: return "an unsupported value";
    }
}

Result<const Json*> member(const Json& obj, std::string_view where, std::string_view key) {
    if (!obj.is_object()) return fail(fmt::format("{}: expected an object, found {}", where, json_kind(obj)));
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (where.empty()) return fail(fmt::format("missing field `{}`", key));
        return fail(fmt::format("{}: missing field `{}`", where, key));
    }
    // The pointer refers into obj, so it is usable only while obj lives unchanged. An explicit
    // null counts as present here, unlike in optional_member.
    return &*it;
}

const Json* optional_member(const Json& obj, std::string_view key) {
    // A value that is not an object also yields nullptr, so a caller that must report the wrong
    // shape has to check for it separately.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<bool> get_bool(const Json& obj, std::string_view where, std::string_view key) {
    auto v = member(obj, where, key);
    if (!v) return fail(v.error());
    if (!(*v)->is_boolean())
        return fail(fmt::format("{}: expected a boolean, found {}", join_path(where, key), json_kind(**v)));
    return (*v)->get<bool>();
}

Result<bool> get_bool_or(const Json& obj, std::string_view where, std::string_view key, bool fallback) {
    // The fallback covers an absent or null member only in the sense of optional_member; a present
    // value of the wrong kind still fails in get_bool.
    if (!optional_member(obj, key)) return fallback;
    return get_bool(obj, where, key);
}

Result<std::uint32_t> as_u32(const Json& v, std::string_view where) {
    // True for both signed and unsigned storage. A number written as 3.0 is stored as a float and
    // is refused, even though its value is whole.
    if (!v.is_number_integer())
        return fail(fmt::format("{}: expected an unsigned integer, found {}", where, json_kind(v)));
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // Checked before the cast, which would otherwise wrap: 4294967296 would silently become 0.
        if (n > UINT32_MAX) return fail(fmt::format("{}: {} is out of range", where, n));
        return static_cast<std::uint32_t>(n);
    }
    // The JSON parser stores non-negative integers as unsigned, so parsed text reaches this point
    // with negative numbers such as -1. Signed values set from code can be positive, hence the
    // upper bound.
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX))
        return fail(fmt::format("{}: {} is out of range", where, n));
    return static_cast<std::uint32_t>(n);
}

Result<std::uint32_t> get_u32(const Json& obj, std::string_view where, std::string_view key) {
    auto v = member(obj, where, key);
    if (!v) return fail(v.error());
    return as_u32(**v, join_path(where, key));
}

Result<std::string> get_string(const Json& obj, std::string_view where, std::string_view key) {
    auto v = member(obj, where, key);
    if (!v) return fail(v.error());
    if (!(*v)->is_string())
        return fail(fmt::format("{}: expected a string, found {}", join_path(where, key), json_kind(**v)));
    return (*v)->get<std::string>();
}

Result<std::string> get_string_or(const Json& obj, std::string_view where, std::string_view key,
                                  std::string_view fallback) {
    // As in get_bool_or, null selects the fallback and a value of the wrong kind is an error.
    if (!optional_member(obj, key)) return std::string(fallback);
    return get_string(obj, where, key);
}

Result<std::string> component_type(const Json& obj, std::string_view where) {
    if (!obj.is_object()) return fail(fmt::format("{}: expected an object, found {}", where, json_kind(obj)));
    return get_string(obj, where, "type");
}

}  // namespace kavo::tokenizers
