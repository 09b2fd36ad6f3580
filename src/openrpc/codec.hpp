#pragma once
// How a call's params and result cross the JSON boundary.
//
// A params type P provides `nlohmann::ordered_json to_json() const` (member order is
// kept on the wire); a result type R provides
// `static std::expected<R, std::string> from_json(const nlohmann::json&)` whose error
// is the decoder's description. Plain JSON values pass through unchanged.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace openrpc {

template <typename T>
struct RpcCodec {
    static nlohmann::ordered_json encode(const T& value) { return value.to_json(); }
    static std::expected<T, std::string> decode(const nlohmann::json& value) { return T::from_json(value); }
};

template <>
struct RpcCodec<nlohmann::ordered_json> {
    static nlohmann::ordered_json encode(const nlohmann::ordered_json& value) { return value; }
    static std::expected<nlohmann::ordered_json, std::string> decode(const nlohmann::json& value) {
        return nlohmann::ordered_json::parse(value.dump());
    }
};

template <>
struct RpcCodec<nlohmann::json> {
    static nlohmann::ordered_json encode(const nlohmann::json& value) {
        return nlohmann::ordered_json::parse(value.dump());
    }
    static std::expected<nlohmann::json, std::string> decode(const nlohmann::json& value) { return value; }
};

}  // namespace openrpc
