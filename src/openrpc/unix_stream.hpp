#pragma once
// One stream connection to a Unix-domain socket, with an optional deadline that
// covers every operation on it.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"
#include "openrpc/error.hpp"

namespace kavo::openrpc {

using UnixStream = boost::beast::basic_stream<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// An error code as text; operating-system errors gain " (os error N)".
std::string describe(const boost::system::error_code& ec);

// Connects a close-on-exec socket to `socket_path`. Failure is Connection with
// "Failed to connect to <path>: <reason>".
boost::asio::awaitable<kavo::Result<void, OpenRpcError>> connect_unix_stream(UnixStream& stream,
                                                                             const std::string& socket_path,
                                                                             Deadline deadline);

}  // namespace kavo::openrpc
