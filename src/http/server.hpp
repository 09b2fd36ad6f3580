#pragma once
// Serves one Router on any number of TCP listeners: HTTP/1.1 with keep-alive and
// cleartext HTTP/2 with prior knowledge on the same port.
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/endpoint_text.hpp"
#include "common/result.hpp"
#include "http/router.hpp"

namespace kavo::http {

struct ServerLimits {
    std::size_t max_body_bytes = 32u << 20;  // larger bodies: BodyStatus::TooLarge, then the connection closes
    // Request bodies held at once over all connections; beyond it a request is
    // refused (BodyStatus::Refused on HTTP/1.1, REFUSED_STREAM on HTTP/2).
    std::size_t max_buffered_body_bytes = 256u << 20;
    // Answers ready but not yet taken by their clients, over all connections;
    // while they hold more, new request bodies are refused as above.
    std::size_t max_buffered_answer_bytes = 256u << 20;
    // Open connections; at the cap the oldest idle one is closed to make room,
    // else the one whose unfinished request head began first; when there is
    // neither, a new connection is closed at once.
    std::size_t max_connections = 4096;
    unsigned request_timeout_secs = 60;  // time allowed to send one request head and body (and to take one answer)
    unsigned idle_timeout_secs = 300;    // an idle keep-alive connection is closed after this
};

class Server {
public:
    Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Bind (SO_REUSEADDR, backlog 128, close-on-exec) and start accepting.
    // Error: "Failed to bind {addr}" with the operating-system error as cause.
    Status listen(const boost::asio::ip::tcp::endpoint& addr);

    // Requests that start from now on are routed by `router`; connections and
    // listeners stay as they are. Safe to call from any thread.
    void set_router(std::shared_ptr<const Router> router);

    // Graceful shutdown of every listener: stop accepting, let busy HTTP/1.1
    // connections finish their response and idle ones answer a request that
    // arrives within a short grace, then close; send GOAWAY on HTTP/2.
    // Safe to call from any thread, more than once.
    void shutdown();

    // Block the calling thread (never an io_context worker) until every listener
    // and every connection has ended. One result per listen() call, in order:
    // success, the I/O error that ended accepting, or the bind error of a failed
    // listen(). Returns at once when nothing was ever started.
    std::vector<Status> wait();

    // Local endpoints actually bound (port 0 resolved), in listen() order.
    std::vector<boost::asio::ip::tcp::endpoint> local_endpoints() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavo::http
