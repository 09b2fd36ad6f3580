#pragma once
// What every accepted TCP connection has in common: its socket bound to its own
// strand (so the connection's reads, writes, stop and expiry never run at the
// same time on two worker threads), its peer address, and a deadline that the
// server's sweeper enforces. Internal to the HTTP layer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace kavo::http {

class ServerCore;

using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Registers `c` with its server and starts it on its strand.
    static void launch(const std::shared_ptr<Connection>& c);

    // Called by the server from any thread; they hop onto the connection's strand.
    void post_stop();
    void post_expired();
    // Close if still idle: the server needs the room for a new connection.
    void post_evict();
    // Close if the request head that began at `since` is still arriving: the
    // server needs the room and nothing is idle.
    void post_evict_head(std::int64_t since);

    // When the connection last became idle (no request in progress, nothing
    // owed to the client), or NOT_IDLE.
    std::int64_t idle_since() const noexcept { return idle_since_ns_.load(std::memory_order_acquire); }
    static constexpr std::int64_t NOT_IDLE = INT64_MAX;
    // Takes the connection out of the idle set if it is still idle since `since`,
    // so that two newcomers never pick the same connection to close.
    bool claim_idle(std::int64_t since) noexcept {
        return idle_since_ns_.compare_exchange_strong(since, NOT_IDLE, std::memory_order_acq_rel);
    }

    // When the request head now arriving began, or NO_HEAD.
    std::int64_t head_since() const noexcept { return head_since_ns_.load(std::memory_order_acquire); }
    static constexpr std::int64_t NO_HEAD = INT64_MAX;
    // As claim_idle, for the connection picked for its unfinished head.
    bool claim_head(std::int64_t since) noexcept {
        return head_since_ns_.compare_exchange_strong(since, NO_HEAD, std::memory_order_acq_rel);
    }

    // Sweeper side of the deadline: true when the deadline has passed and this
    // call claimed it (the connection is then told once).
    bool claim_expired(std::int64_t now_ns) noexcept;

    std::size_t registry_index = 0;  // owned by ServerCore under its mutex

protected:
    Connection(std::shared_ptr<ServerCore> core, ConnectionSocket socket, boost::asio::ip::tcp::endpoint peer);

    virtual void start() = 0;
    virtual void on_stop() = 0;        // graceful shutdown began
    virtual void on_expired() = 0;     // the deadline passed
    virtual void on_evict() = 0;       // the server needs room: close if idle
    virtual void on_evict_head() = 0;  // the server needs room: the head still arriving loses its place

    void set_deadline_after(std::chrono::seconds d) noexcept;
    void set_deadline_at(std::int64_t at_ns) noexcept;
    void clear_deadline() noexcept;
    void mark_idle() noexcept { idle_since_ns_.store(now_ns(), std::memory_order_release); }
    void mark_busy() noexcept { idle_since_ns_.store(NOT_IDLE, std::memory_order_release); }
    bool is_idle() const noexcept { return idle_since() != NOT_IDLE; }
    // A request head began arriving / is complete (or abandoned). Strand only.
    void mark_head_started() noexcept {
        head_started_ns_ = now_ns();
        head_since_ns_.store(head_started_ns_, std::memory_order_release);
    }
    void mark_head_done() noexcept {
        if (head_started_ns_ == NO_HEAD) return;
        head_started_ns_ = NO_HEAD;
        head_since_ns_.store(NO_HEAD, std::memory_order_release);
    }
    // Closes both directions at once; pending operations end with operation_aborted.
    void close_now() noexcept;

    static std::int64_t now_ns() noexcept;

    std::shared_ptr<ServerCore> core_;
    ConnectionSocket socket_;
    boost::asio::ip::tcp::endpoint peer_;

private:
    static constexpr std::int64_t NO_DEADLINE = INT64_MAX;
    static constexpr std::int64_t EXPIRED = INT64_MIN;
    std::atomic<std::int64_t> deadline_ns_{NO_DEADLINE};
    std::atomic<std::int64_t> idle_since_ns_{NOT_IDLE};
    std::atomic<std::int64_t> head_since_ns_{NO_HEAD};
    std::int64_t head_started_ns_ = NO_HEAD;  // strand only; survives a claim of head_since_ns_
};

}  // namespace kavo::http
