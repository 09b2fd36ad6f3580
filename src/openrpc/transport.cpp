/*
 * Runs one call: takes an id, fixes the deadline, encodes the request, passes it to http_post_unix
 * and checks the answer's encoding. The id counter is the only state that calls change, which lets
 * them overlap on one transport.
 */
#include "openrpc/transport.hpp"

#include "common/json_errors.hpp"
#include "common/utf8.hpp"
#include "openrpc/http_post_unix.hpp"

namespace kavo::openrpc {

OpenRpcTransport::OpenRpcTransport(std::string socket_path, std::string rpc_path,
                                   std::optional<std::chrono::milliseconds> time_limit)
    : socket_path_(std::move(socket_path)), rpc_path_(std::move(rpc_path)), time_limit_(time_limit) {}

// An atomic cannot be moved, so its value is copied and numbering continues: if 5 was next in the
// source, the first call here sends 5.
OpenRpcTransport::OpenRpcTransport(OpenRpcTransport&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      rpc_path_(std::move(other.rpc_path_)),
      time_limit_(other.time_limit_),
      next_id_(other.next_id_.load()) {}

boost::asio::awaitable<kavo::Result<std::string, OpenRpcError>> OpenRpcTransport::call_unix_http(
    std::string method, nlohmann::ordered_json params) const {
    // The id is taken first, so a call that fails later still used its id.
    std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    Deadline deadline;
    if (time_limit_) deadline = std::chrono::steady_clock::now() + *time_limit_;

    // An array such as [1,2] ends here as a Serialization error before any connection is opened.
    if (!params.is_object())
        co_return std::unexpected(OpenRpcError::serialization(
            kavo::json::invalid_type(nlohmann::json::parse(params.dump()), "params to encode as a map")));
    std::string body = encode_request(method, params, id);

    auto answer = co_await http_post_unix(socket_path_, rpc_path_, std::move(body), deadline);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto bad = kavo::utf8::first_error(*answer))
        co_return std::unexpected(OpenRpcError::deserialization("Response is not valid UTF-8: " + *bad));
    co_return std::move(*answer);
}

}  // namespace kavo::openrpc
