/*
 * Turns a socket path into a connected stream and error codes into text. The descriptor is created
 * by hand, handed to the stream's socket, and only then connected under the deadline.
 */
#include "openrpc/unix_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "common/os/unique_fd.hpp"
#include "common/os_error.hpp"

namespace kavo::openrpc {

namespace asio = boost::asio;
using boost::system::error_code;

// Timeouts have their own Beast category, so they miss the first test and get a fixed text; other
// library codes, such as end of file, use their own message.
std::string describe(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return kavo::os_error_text(ec.value());
    if (ec == boost::beast::error::timeout) return "timed out";
    return ec.message();
}

// The stream and path are references used across a suspension, so the caller must keep both alive
// until the coroutine ends; http_post_unix holds them in its own frame.
asio::awaitable<kavo::Result<void, OpenRpcError>> connect_unix_stream(UnixStream& stream,
                                                                      const std::string& socket_path,
                                                                      Deadline deadline) {
    auto failed = [&](const error_code& ec) {
        return std::unexpected(OpenRpcError::connection("Failed to connect to " + socket_path + ": " + describe(ec)));
    };
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(socket_path);
    } catch (const boost::system::system_error& e) {  // path longer than a socket address holds
        co_return failed(e.code());
    }
    // Our descriptors never leak into child processes (downloads run curl).
    kavo::os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) co_return failed(error_code(errno, boost::system::system_category()));
    error_code ec;
    // Ownership passes only if assign succeeds. Releasing fd before the check would leave the
    // descriptor without an owner on failure.
    stream.socket().assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) co_return failed(ec);
    (void)fd.release();  // the socket owns it now
    // Has to be set before the connect starts for it to be bounded; expiry arrives as Beast's
    // timeout error and reads "timed out".
    if (deadline) stream.expires_at(*deadline);
    auto [connect_ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return failed(connect_ec);
    co_return kavo::Result<void, OpenRpcError>{};
}

}  // namespace kavo::openrpc
