#pragma once
// One HTTP/1.1 POST over a fresh Unix-socket connection, never reused.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "openrpc/error.hpp"
#include "openrpc/unix_stream.hpp"

namespace kavo::openrpc {

// Sends `body` as application/json to `target` and returns the raw 2xx response
// body. A connection that breaks after it was established also leaves one line on
// standard error. With a deadline, whatever is still pending then fails with
// "timed out".
boost::asio::awaitable<kavo::Result<std::string, OpenRpcError>> http_post_unix(std::string socket_path,
                                                                               std::string target, std::string body,
                                                                               Deadline deadline = std::nullopt);

}  // namespace kavo::openrpc
