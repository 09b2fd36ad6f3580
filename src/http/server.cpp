/*
 * Binds addresses, hands the sockets to listeners and leaves the shared state to one ServerCore,
 * to which the other calls forward. Each listen() records one slot in the core, whether it
 * succeeds or fails, so wait() can report results in call order.
 */
#include "http/server.hpp"

#include "common/endpoint_text.hpp"
#include "http/listen_socket.hpp"
#include "http/listener.hpp"
#include "http/server_core.hpp"

namespace kavo::http {

struct Server::Impl {
    std::shared_ptr<ServerCore> core;
};

Server::Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
    impl_->core = std::make_shared<ServerCore>(io, std::move(router), limits);
}

// Connections and listeners keep the shared core alive until they end; dropping
// the server only starts their shutdown.
Server::~Server() { impl_->core->shutdown(); }

Status Server::listen(const boost::asio::ip::tcp::endpoint& addr) {
    ServerCore& core = *impl_->core;
    if (core.stopping()) {
        Error e = Error("Failed to bind " + endpoint_text(addr)).with_cause("the server is shutting down");
        core.add_failed_listener(e);
        return fail(std::move(e));
    }
    auto fd = open_listen_socket(addr);
    if (!fd) {
        core.add_failed_listener(fd.error());
        return fail(std::move(fd.error()));
    }
    // The strand runs this listener's handlers one at a time, which is why its stopped and ended
    // flags need no lock.
    Listener::Acceptor acceptor(boost::asio::make_strand(core.io()));
    boost::system::error_code ec;
    // Until release() below, `fd` still owns the descriptor and closes it on the error return.
    acceptor.assign(addr.protocol(), fd->get(), ec);
    if (ec) {
        Error e = Error("Failed to bind " + endpoint_text(addr)).with_cause(ec.message());
        core.add_failed_listener(e);
        return fail(std::move(e));
    }
    (void)fd->release();  // the acceptor owns it now
    // Read before the acceptor is moved away. A request for port 0 records the port the kernel
    // chose; if the query fails, the requested address is recorded.
    const auto local = acceptor.local_endpoint(ec);
    auto listener = std::make_shared<Listener>(impl_->core, std::move(acceptor));
    // The slot must exist before start(), since the listener reports its end under that number.
    const std::size_t slot = core.add_listener(listener, ec ? addr : local);
    listener->start(slot);
    // A shutdown that raced with this bind must also reach the new listener.
    if (core.stopping()) listener->stop();
    return {};
}

void Server::set_router(std::shared_ptr<const Router> router) { impl_->core->set_router(std::move(router)); }

void Server::shutdown() { impl_->core->shutdown(); }

std::vector<Status> Server::wait() { return impl_->core->wait(); }

std::vector<boost::asio::ip::tcp::endpoint> Server::local_endpoints() const { return impl_->core->local_endpoints(); }

}  // namespace kavo::http
