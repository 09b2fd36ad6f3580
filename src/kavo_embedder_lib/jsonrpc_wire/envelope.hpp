#pragma once
// The service's JSON-RPC 2.0 envelope: one request in, one response out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kavo::jsonrpc_wire {

struct JsonRpcRequest {
    std::string jsonrpc;    // required; value not checked
    nlohmann::json id;      // required; any value, echoed back
    std::string method;     // required
    nlohmann::json params;  // optional; absent == null
};

struct RpcError {
    std::int32_t code = 0;
    std::string message;
};

// A successful result, already written as compact JSON text (floats in our own
// shortest form), plus the count the usage record needs: embeddings for `embed`,
// hits for `rerank`, 0 for everything else.
struct RpcResult {
    std::string json;
    std::uint64_t items = 0;
};

using MethodOutcome = kavo::Result<RpcResult, RpcError>;

struct JsonRpcResponse {
    nlohmann::json id;  // null when the body could not be read or parsed
    std::optional<RpcResult> result;
    std::optional<RpcError> error;
};

inline constexpr std::int32_t PARSE_ERROR = -32700;
inline constexpr std::int32_t INVALID_REQUEST = -32600;
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int32_t INVALID_PARAMS = -32602;
inline constexpr std::int32_t MODEL_NOT_AVAILABLE = -32001;
inline constexpr std::int32_t INFERENCE_FAILED = -32000;
// Too much work waiting already (inference queue or buffered request bodies); retry later.
inline constexpr std::int32_t SERVER_BUSY = -32002;
inline constexpr std::int32_t INTERNAL_ERROR = -32603;

inline JsonRpcResponse success_response(nlohmann::json id, RpcResult result) {
    return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}
inline JsonRpcResponse error_response(nlohmann::json id, std::int32_t code, std::string message) {
    return JsonRpcResponse{std::move(id), std::nullopt, RpcError{code, std::move(message)}};
}
// The response that carries a method's outcome, its result or its error.
inline JsonRpcResponse outcome_response(nlohmann::json id, MethodOutcome outcome) {
    if (outcome) return success_response(std::move(id), std::move(*outcome));
    return JsonRpcResponse{std::move(id), std::nullopt, std::move(outcome.error())};
}

}  // namespace kavo::jsonrpc_wire
