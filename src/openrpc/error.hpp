#pragma once
// The one error type of the JSON-RPC client: which step failed, and its exact text.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavo::openrpc {

class OpenRpcError {
public:
    // Declaration order is part of the contract: callers may switch on it.
    enum class Kind : std::uint8_t { Connection, Serialization, Deserialization, Transport, Rpc, InvalidResponse };

    static OpenRpcError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
    static OpenRpcError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
    static OpenRpcError deserialization(std::string message) { return {Kind::Deserialization, std::move(message)}; }
    static OpenRpcError transport(std::string message) { return {Kind::Transport, std::move(message)}; }
    static OpenRpcError invalid_response(std::string message) { return {Kind::InvalidResponse, std::move(message)}; }
    static OpenRpcError rpc(std::int64_t code, std::string message, std::optional<nlohmann::json> data);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // Only meaningful for Kind::Rpc.
    std::int64_t code() const noexcept { return code_; }
    const std::optional<nlohmann::json>& data() const noexcept { return data_; }

    // "Connection error: ...", "RPC error -32601: Method not found (data: {...})", ...
    std::string render() const;

private:
    OpenRpcError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::int64_t code_ = 0;
    std::optional<nlohmann::json> data_;
};

}  // namespace kavo::openrpc
