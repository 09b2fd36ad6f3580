#pragma once
// The client side of the JSON-RPC 2.0 envelope: the request we write and the
// response we accept back.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "openrpc/codec.hpp"
#include "openrpc/error.hpp"

namespace kavo::openrpc {

// {"jsonrpc":"2.0","method":...,"params":...,"id":N}, compact, in that order.
std::string encode_request(std::string_view method, const nlohmann::ordered_json& params, std::uint64_t id);

// Check the response envelope and return its "result". An "error" member wins over
// a "result"; neither (or both null) is InvalidResponse.
kavo::Result<nlohmann::json, OpenRpcError> parse_rpc_envelope(std::string_view text);

template <typename R>
kavo::Result<R, OpenRpcError> parse_rpc_response(std::string_view text) {
    auto result = parse_rpc_envelope(text);
    if (!result) return std::unexpected(std::move(result.error()));
    auto decoded = RpcCodec<R>::decode(*result);
    if (!decoded)
        return std::unexpected(
            OpenRpcError::deserialization("Failed to deserialize result: " + decoded.error().message()));
    return std::move(*decoded);
}

}  // namespace kavo::openrpc
