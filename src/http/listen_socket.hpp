#pragma once
// Raw socket set-up for listeners and accepted connections. Every descriptor is
// created close-on-exec and non-blocking in the same system call, so a child
// process started by another thread can never inherit it.
#include <boost/asio/ip/tcp.hpp>

#include "common/os/unique_fd.hpp"
#include "common/result.hpp"

namespace kavo::http {

inline constexpr int LISTEN_BACKLOG = 128;

// socket + SO_REUSEADDR + bind + listen. Error: "Failed to bind {addr}" with the
// operating-system error as cause. The IPv6-only option keeps the system default.
Result<os::UniqueFd> open_listen_socket(const boost::asio::ip::tcp::endpoint& addr);

struct AcceptedSocket {
    os::UniqueFd fd;
    boost::asio::ip::tcp::endpoint peer;
};

// One accept4 on a non-blocking listening socket. Returns no fd, with errno
// set, when nothing was accepted. TCP_NODELAY is set on success (failure ignored).
AcceptedSocket accept_one(int listen_fd) noexcept;

}  // namespace kavo::http
