/*
 * Lets other threads act on a connection by posting to its strand, where the virtual handlers run.
 * Each posted handler holds a shared_ptr, so the connection outlives it. The deadline is one
 * atomic that holds a time, NO_DEADLINE or EXPIRED; claiming it and acting on it are separate
 * steps, so the strand can renew it in between.
 */
#include "http/connection.hpp"

#include <boost/asio/post.hpp>

#include "http/server_core.hpp"

namespace kavo::http {

Connection::Connection(std::shared_ptr<ServerCore> core, ConnectionSocket socket, boost::asio::ip::tcp::endpoint peer)
    : core_(std::move(core)), socket_(std::move(socket)), peer_(peer) {}

Connection::~Connection() { core_->remove_connection(this); }

void Connection::launch(const std::shared_ptr<Connection>& c) {
    const bool stopping = c->core_->add_connection(c.get());
    // start() must come first: a handler that sets a deadline in both would otherwise lose the
    // shorter one from on_stop().
    boost::asio::post(c->socket_.get_executor(), [c, stopping] {
        c->start();
        if (stopping) c->on_stop();
    });
}

void Connection::post_stop() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_stop(); });
}

void Connection::post_expired() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] {
        // The connection may have moved on (and set a new deadline) since the claim.
        if (self->deadline_ns_.load(std::memory_order_acquire) == EXPIRED) self->on_expired();
    });
}

void Connection::post_evict() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_evict(); });
}

void Connection::post_evict_head(std::int64_t since) {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this(), since] {
        // The head may have been completed since the claim, and another begun.
        if (self->head_started_ns_ == since) self->on_evict_head();
    });
}

bool Connection::claim_expired(std::int64_t now) noexcept {
    std::int64_t d = deadline_ns_.load(std::memory_order_acquire);
    // EXPIRED is INT64_MIN and so never later than now; without its own test a claimed deadline
    // would be claimed again.
    if (d == NO_DEADLINE || d == EXPIRED || d > now) return false;
    // Fails if the deadline changed since the load, so a renewed one is not overwritten.
    return deadline_ns_.compare_exchange_strong(d, EXPIRED, std::memory_order_acq_rel);
}

void Connection::set_deadline_after(std::chrono::seconds d) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    deadline_ns_.store(now_ns() + ns, std::memory_order_release);
}

void Connection::set_deadline_at(std::int64_t at_ns) noexcept { deadline_ns_.store(at_ns, std::memory_order_release); }

void Connection::clear_deadline() noexcept { deadline_ns_.store(NO_DEADLINE, std::memory_order_release); }

void Connection::close_now() noexcept {
    boost::system::error_code ignored;
    if (!socket_.is_open()) return;
    socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
}

// The steady clock keeps deadlines unaffected by changes to the system time.
std::int64_t Connection::now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kavo::http
