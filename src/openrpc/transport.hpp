#pragma once
// JSON-RPC 2.0 client over HTTP/1.1 on a Unix-domain socket: one fresh connection
// per call, ids counting up from 1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "openrpc/codec.hpp"
#include "openrpc/envelope.hpp"
#include "openrpc/error.hpp"

namespace kavo::openrpc {

class OpenRpcTransport {
public:
    // `time_limit`, when given, bounds each call from connect to the last byte of
    // the answer; without it a peer that never answers keeps the call waiting.
    OpenRpcTransport(std::string socket_path, std::string rpc_path,
                     std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    OpenRpcTransport(OpenRpcTransport&& other) noexcept;
    OpenRpcTransport& operator=(OpenRpcTransport&&) = delete;

    const std::string& socket_path() const noexcept { return socket_path_; }
    const std::string& rpc_path() const noexcept { return rpc_path_; }
    const std::optional<std::chrono::milliseconds>& time_limit() const noexcept { return time_limit_; }

    // Calls `method` with `params` and decodes the "result" as R. Safe to run
    // concurrently: each call has its own connection and its own id. The transport
    // must outlive the returned awaitable.
    template <typename R, typename P>
    boost::asio::awaitable<kavo::Result<R, OpenRpcError>> call(std::string method, P params) const {
        auto text = co_await call_unix_http(std::move(method), RpcCodec<P>::encode(params));
        if (!text) co_return std::unexpected(std::move(text.error()));
        co_return parse_rpc_response<R>(*text);
    }

    // Encode, exchange, check the answer is UTF-8; returns the answer's text.
    boost::asio::awaitable<kavo::Result<std::string, OpenRpcError>> call_unix_http(std::string method,
                                                                                   nlohmann::ordered_json params) const;

private:
    std::string socket_path_;
    std::string rpc_path_;
    std::optional<std::chrono::milliseconds> time_limit_;
    mutable std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace kavo::openrpc
