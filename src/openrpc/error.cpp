/*
 * Builds and prints the client's error value: rpc() adds the peer's code and optional data to the
 * message, and render() puts a prefix chosen by the kind before it.
 */
#include "openrpc/error.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"

namespace kavo::openrpc {

OpenRpcError OpenRpcError::rpc(std::int64_t code, std::string message, std::optional<nlohmann::json> data) {
    OpenRpcError e(Kind::Rpc, std::move(message));
    e.code_ = code;
    e.data_ = std::move(data);
    return e;
}

std::string OpenRpcError::render() const {
    switch (kind_) {
        case Kind::Connection: return "Connection error: " + message_;
        case Kind::Serialization: return "Serialization error: " + message_;
        case Kind::Deserialization: return "Deserialization error: " + message_;
        case Kind::Transport: return "Transport error: " + message_;
        case Kind::InvalidResponse: return "Invalid response: " + message_;
        case Kind::Rpc: {
            std::string out = fmt::format("RPC error {}: {}", code_, message_);
            // An engaged optional holding JSON null still adds the suffix; without data, code
            // -32601 gives just "RPC error -32601: Method not found".
            if (data_) out += " (data: " + kavo::json::dump(*data_) + ")";
            return out;
        }
    }
    return message_;
}

}  // namespace kavo::openrpc
