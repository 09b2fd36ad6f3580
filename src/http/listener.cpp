#include "http/listener.hpp"

#include <cerrno>

#include <boost/asio/post.hpp>

#include "common/os_error.hpp"
#include "http/h1_connection.hpp"
#include "http/listen_socket.hpp"
#include "http/server_core.hpp"
#include "log/log.hpp"

namespace kavo::http {
namespace {

constexpr int ACCEPT_BATCH = 32;
// Connections taken from the kernel's queue when the listener stops.
constexpr int STOP_DRAIN_LIMIT = 1024;

// Failures that concern one half-open connection, not the listener.
bool is_connection_error(int err) {
    switch (err) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

// Out of descriptors or memory: the listener pauses and tries again.
bool is_resource_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

Listener::Listener(std::shared_ptr<ServerCore> core, Acceptor acceptor)
    : core_(std::move(core)),
      acceptor_(std::move(acceptor)),
      pause_(acceptor_.get_executor()),
      protocol_(boost::asio::ip::tcp::v4()) {
    boost::system::error_code ec;
    const auto local = acceptor_.local_endpoint(ec);
    if (!ec) protocol_ = local.protocol();
}

void Listener::start(std::size_t slot) {
    slot_ = slot;
    boost::asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->wait_ready(); });
}

void Listener::stop() {
    boost::asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        if (self->stopped_) return;
        self->stopped_ = true;
        // Connections the kernel completed before now have clients that may
        // already have sent a request: take them in (they are answered, then
        // closed) rather than reset them with the listening socket.
        if (!self->ended_) self->accept_batch(STOP_DRAIN_LIMIT);
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        self->pause_.cancel();
    });
}

void Listener::wait_ready() {
    if (stopped_) return finish({});
    acceptor_.async_wait(Acceptor::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) { self->on_ready(ec); });
}

void Listener::on_ready(const boost::system::error_code& ec) {
    if (stopped_) return finish({});
    if (ec) return finish(fail(Error(ec.message())));
    if (accept_batch(ACCEPT_BATCH)) wait_ready();
}

// Accepts up to `limit` waiting connections. False when the listener has ended
// or paused.
bool Listener::accept_batch(int limit) {
    for (int i = 0; i < limit; ++i) {
        AcceptedSocket accepted = accept_one(acceptor_.native_handle());
        if (!accepted.fd) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) break;
            if (is_connection_error(err)) continue;
            if (is_resource_error(err)) {
                if (stopped_) return false;
                KLOG_WARN("http::listener", "accept failed, pausing for a second: {}", os_error_text(err));
                pause_.expires_after(std::chrono::seconds(1));
                pause_.async_wait(
                    [self = shared_from_this()](const boost::system::error_code&) { self->wait_ready(); });
                return false;
            }
            finish(fail(Error(os_error_text(err))));
            return false;
        }
        if (!core_->make_room_for_connection()) {
            // At the connection cap with nothing idle to close: refuse this one.
            continue;
        }
        boost::system::error_code assign_ec;
        ConnectionSocket socket(boost::asio::make_strand(core_->io()));
        socket.assign(protocol_, accepted.fd.get(), assign_ec);
        if (assign_ec) continue;
        (void)accepted.fd.release();  // the socket owns it now
        Connection::launch(std::make_shared<H1Connection>(core_, std::move(socket), accepted.peer));
    }
    return true;
}

void Listener::finish(Status result) {
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    core_->listener_ended(slot_, std::move(result));
}

}  // namespace kavo::http
