#pragma once
// State shared by a Server's listeners and connections: the router, the limits,
// the byte budgets, the registry of live connections and listeners, the
// shutdown flag and the deadline sweeper. Internal to the HTTP layer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "http/body_buffer.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace kavo::http {

class Connection;
class Listener;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits);

    boost::asio::io_context& io() const noexcept { return io_; }
    // The router for a request that starts now.
    const Router& router() const noexcept { return *router_.load(std::memory_order_acquire); }
    // Requests that start from now on go to `router`; the ones in progress keep
    // theirs. Every router set stays alive as long as the server.
    void set_router(std::shared_ptr<const Router> router);
    const ServerLimits& limits() const noexcept { return limits_; }
    ByteBudget& body_budget() noexcept { return body_budget_; }
    // Answers ready and not yet handed to the kernel; while spent, no request
    // body is taken (the request is refused as if the body budget were spent).
    ByteBudget& answer_budget() noexcept { return answer_budget_; }

    // Asked before a new connection is launched. At the connection cap the
    // oldest idle connection is told to close or, when none is idle, the one
    // whose unfinished request head began first; false when there is neither
    // (the new connection should then be closed at once).
    bool make_room_for_connection();

    // Connections enter when they start and leave in their destructor. Returns
    // true when the server is already stopping (the connection should stop too).
    bool add_connection(Connection* c);
    void remove_connection(Connection* c) noexcept;

    // A listener slot per listen() call; failed binds keep their error.
    std::size_t add_listener(std::shared_ptr<Listener> listener, boost::asio::ip::tcp::endpoint local);
    std::size_t add_failed_listener(Error error);
    void listener_ended(std::size_t slot, Status result);

    bool stopping() const;
    // Lock-free read of the same flag, for the request path.
    bool stopping_now() const noexcept { return stopping_flag_.load(std::memory_order_acquire); }
    void shutdown();
    std::vector<Status> wait();
    std::vector<boost::asio::ip::tcp::endpoint> local_endpoints() const;

private:
    struct ListenerSlot {
        std::shared_ptr<Listener> listener;  // null once ended or when the bind failed
        boost::asio::ip::tcp::endpoint local;
        bool ended = false;
        Status result;
    };

    void start_sweeper_locked() KAVO_REQUIRES(mu_);
    void sweep();
    bool all_ended_locked() const KAVO_REQUIRES(mu_);

    boost::asio::io_context& io_;
    std::atomic<const Router*> router_;
    ServerLimits limits_;
    ByteBudget body_budget_;
    ByteBudget answer_budget_;

    mutable kavo::Mutex mu_;
    std::condition_variable ended_cv_;
    bool stopping_ KAVO_GUARDED_BY(mu_) = false;
    std::atomic<bool> stopping_flag_{false};                     // mirrors stopping_
    std::vector<Connection*> connections_ KAVO_GUARDED_BY(mu_);  // Connection keeps its index
    std::vector<ListenerSlot> listeners_ KAVO_GUARDED_BY(mu_);
    std::vector<std::shared_ptr<const Router>> routers_ KAVO_GUARDED_BY(mu_);  // every one set, so none dies in use
    bool sweeper_running_ KAVO_GUARDED_BY(mu_) = false;
    boost::asio::steady_timer sweeper_ KAVO_GUARDED_BY(mu_);  // armed only while sweeper_running_
};

}  // namespace kavo::http
