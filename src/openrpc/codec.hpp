#pragma once
// How a call's params and result cross the JSON boundary.
//
// A params type P provides `nlohmann::ordered_json to_json() const` (member order is
// kept on the wire); a result type R provides
// `static kavo::Result<R> from_json(const nlohmann::json&)` whose error is the
// decoder's description. Plain JSON values pass through unchanged.
#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kavo::openrpc {

template <typename T>
struct RpcCodec {
    static nlohmann::ordered_json encode(const T& value) { return value.to_json(); }
    static kavo::Result<T> decode(const nlohmann::json& value) { return T::from_json(value); }
};

template <>
struct RpcCodec<nlohmann::ordered_json> {
    static nlohmann::ordered_json encode(const nlohmann::ordered_json& value) { return value; }
    static kavo::Result<nlohmann::ordered_json> decode(const nlohmann::json& value) {
        return nlohmann::ordered_json::parse(value.dump());
    }
};

template <>
struct RpcCodec<nlohmann::json> {
    static nlohmann::ordered_json encode(const nlohmann::json& value) {
        return nlohmann::ordered_json::parse(value.dump());
    }
    static kavo::Result<nlohmann::json> decode(const nlohmann::json& value) { return value; }
};

}  // namespace kavo::openrpc
