/*
 * Connects once to test the socket, then builds a client whose typed calls go through the
 * transport it holds.
 */
#include "kavo_proc_sdk/openrpc_client.hpp"

#include <boost/asio/this_coro.hpp>

#include "openrpc/unix_stream.hpp"

namespace kavo::proc_sdk {

namespace asio = boost::asio;

asio::awaitable<kavo::Result<KavoProcRPCAPIClient, kavo::openrpc::OpenRpcError>> KavoProcRPCAPIClient::connect_socket(
    std::string socket_path, std::optional<std::chrono::milliseconds> time_limit) {
    {
        // The inner scope ends the probe's life before the client is built, and a failed connect
        // is returned here instead of at the first call.
        kavo::openrpc::UnixStream probe(co_await asio::this_coro::executor);
        kavo::openrpc::Deadline deadline;
        // The deadline is a fixed point in time for the probe alone; the transport gets the full
        // time limit, not what the probe left over.
        if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
        auto reached = co_await kavo::openrpc::connect_unix_stream(probe, socket_path, deadline);
        if (!reached) co_return std::unexpected(std::move(reached.error()));
    }  // the probe connection closes here
    co_return KavoProcRPCAPIClient(kavo::openrpc::OpenRpcTransport(std::move(socket_path), "/rpc", time_limit));
}

asio::awaitable<kavo::Result<LogsInsertOutput, kavo::openrpc::OpenRpcError>> KavoProcRPCAPIClient::logs_insert(
    LogsInsertInput input) const {
    co_return co_await transport_.call<LogsInsertOutput>("logs.insert", std::move(input));
}

}  // namespace kavo::proc_sdk
