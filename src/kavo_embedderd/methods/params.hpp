#pragma once
// Reading a method's params: a positional array, a named object, or null.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"

namespace kavo::embedderd::methods {

// What a check of params gives: nothing when they pass, else the error the
// call is answered with.
using ParamsCheck = kavo::Result<void, kavo::jsonrpc_wire::RpcError>;

// Error -32602 "<method> expects array or object params, got <compact JSON>"
// when params is neither an array, an object nor null.
ParamsCheck check_params_kind(std::string_view method, const nlohmann::json& params);

// The parameter at `position` of an array or named `name` in an object; null
// when it is missing (also for a short array or null params).
const nlohmann::json& param(const nlohmann::json& params, std::size_t position, std::string_view name);

// A non-negative JSON integer, or nothing (negative, fractional, any other type).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v);

kavo::jsonrpc_wire::RpcError invalid_params(std::string message);

// -32602 "too many <what>: <count> (at most <limit>; KAVO_EMBEDDERD_MAX_INPUTS)"
// when count is above limit.
ParamsCheck check_input_count(std::string_view what, std::size_t count, std::size_t limit);

}  // namespace kavo::embedderd::methods
