#pragma once
// Typed client of the local process manager's JSON-RPC API.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "kavo_proc_sdk/logs_insert.hpp"
#include "openrpc/error.hpp"
#include "openrpc/transport.hpp"

namespace kavo::proc_sdk {

class KavoProcRPCAPIClient {
public:
    // Checks that something accepts connections on `socket_path` (connects and
    // closes at once, sending nothing), then builds a client calling "/rpc" there.
    // `time_limit` bounds the check and every later call.
    static boost::asio::awaitable<kavo::Result<KavoProcRPCAPIClient, kavo::openrpc::OpenRpcError>> connect_socket(
        std::string socket_path, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

    // "logs.insert" on a fresh connection. The client must outlive the awaitable.
    boost::asio::awaitable<kavo::Result<LogsInsertOutput, kavo::openrpc::OpenRpcError>> logs_insert(
        LogsInsertInput input) const;

    const kavo::openrpc::OpenRpcTransport& transport() const noexcept { return transport_; }

private:
    explicit KavoProcRPCAPIClient(kavo::openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

    kavo::openrpc::OpenRpcTransport transport_;
};

}  // namespace kavo::proc_sdk
