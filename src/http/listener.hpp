#pragma once
// One listening socket: waits until the kernel has connections ready, accepts
// them with accept4 (close-on-exec, non-blocking) and launches a connection for
// each. Ends when stopped, or with the I/O error that made accepting impossible.
#include <cstddef>
#include <memory>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include "common/result.hpp"
#include "http/connection.hpp"

namespace kavo::http {

class ServerCore;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, ConnectionExecutor>;

    Listener(std::shared_ptr<ServerCore> core, Acceptor acceptor);

    void start(std::size_t slot);
    void stop();  // any thread

private:
    using PauseTimer =
        boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                          boost::asio::wait_traits<std::chrono::steady_clock>, ConnectionExecutor>;
    void wait_ready();
    void on_ready(const boost::system::error_code& ec);
    bool accept_batch(int limit);
    void finish(Status result);

    std::shared_ptr<ServerCore> core_;
    Acceptor acceptor_;
    PauseTimer pause_;
    boost::asio::ip::tcp protocol_;
    std::size_t slot_ = 0;
    bool stopped_ = false;  // strand only
    bool ended_ = false;    // strand only
};

}  // namespace kavo::http
