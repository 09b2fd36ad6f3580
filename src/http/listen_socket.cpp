/*
 * Opens the non-blocking listening socket and accepts connections from it one per call, with each
 * descriptor owned by a UniqueFd.
 */
#include "http/listen_socket.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/endpoint_text.hpp"
#include "common/os_error.hpp"

namespace kavo::http {

Result<os::UniqueFd> open_listen_socket(const boost::asio::ip::tcp::endpoint& addr) {
    auto failed = [&](int err) {
        return fail(Error("Failed to bind " + endpoint_text(addr)).with_cause(os_error_text(err)));
    };
    os::UniqueFd fd(::socket(addr.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return failed(errno);
    const int one = 1;
    // The chain stops at the first call that fails, so errno belongs to that call; it is read
    // before fd closes the socket on return.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), addr.data(), static_cast<socklen_t>(addr.size())) != 0 ||
        ::listen(fd.get(), LISTEN_BACKLOG) != 0)
        return failed(errno);
    return fd;
}

AcceptedSocket accept_one(int listen_fd) noexcept {
    AcceptedSocket out;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd;
    do {
        // Linux does not pass these flags on from the listening socket, so they are given again. A
        // signal only causes a retry.
        fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // Any other failure, including no connection waiting, returns an empty fd.
    if (fd < 0) return out;
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out.fd.reset(fd);
    // An address that does not fit leaves peer at its default.
    if (len <= out.peer.capacity()) {
        std::memcpy(out.peer.data(), &addr, len);
        out.peer.resize(len);
    }
    return out;
}

}  // namespace kavo::http
