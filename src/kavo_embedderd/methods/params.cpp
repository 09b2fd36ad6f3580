/*
 * Gives the method readers a common way to look up and check JSON-RPC params. A missing parameter
 * reads as null, so callers need only test the value's type, and a failed check yields a ready
 * INVALID_PARAMS error.
 */
#include "kavo_embedderd/methods/params.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"

namespace kavo::embedderd::methods {

namespace {
// Needs static lifetime because param returns a reference to it.
const nlohmann::json NULL_PARAM;
}

kavo::jsonrpc_wire::RpcError invalid_params(std::string message) {
    return {kavo::jsonrpc_wire::INVALID_PARAMS, std::move(message)};
}

ParamsCheck check_params_kind(std::string_view method, const nlohmann::json& params) {
    if (params.is_array() || params.is_object() || params.is_null()) return {};
    std::string msg(method);
    msg += " expects array or object params, got ";
    kavo::json::append(msg, params);
    return std::unexpected(invalid_params(std::move(msg)));
}

ParamsCheck check_input_count(std::string_view what, std::size_t count, std::size_t limit) {
    if (count <= limit) return {};
    return std::unexpected(
        invalid_params(fmt::format("too many {}: {} (at most {}; KAVO_EMBEDDERD_MAX_INPUTS)", what, count, limit)));
}

// The result refers into params or to NULL_PARAM, so it must not outlive params.
const nlohmann::json& param(const nlohmann::json& params, std::size_t position, std::string_view name) {
    if (params.is_array()) return position < params.size() ? params[position] : NULL_PARAM;
    if (params.is_object()) {
        auto it = params.find(name);
        return it != params.end() ? *it : NULL_PARAM;
    }
    return NULL_PARAM;
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Reached by values stored as signed, such as -1 or a number built from a C++ int; 2.0 is
    // stored as a float and yields nothing.
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

}  // namespace kavo::embedderd::methods
