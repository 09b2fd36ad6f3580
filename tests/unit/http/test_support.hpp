#pragma once
// An in-process server on 127.0.0.1 port 0 with two worker threads, a blocking
// raw-socket client with a receive timeout, and a helper that runs curl.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/server.hpp"

namespace kavo::http::test {

class TestServer {
public:
    explicit TestServer(Router router, ServerLimits limits = {});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    Server& server() { return *server_; }
    // shutdown() then wait(); safe to call once before the destructor.
    std::vector<Status> stop();

private:
    boost::asio::io_context io_;
    std::unique_ptr<Server> server_;
    std::vector<std::thread> workers_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const std::string* header(std::string_view name) const;  // case-insensitive
    std::string get(std::string_view name) const;            // "<absent>" when missing
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port, int recv_timeout_secs = 5);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes);
    // One answer; for a HEAD request pass expect_body = false. nullopt when the
    // connection ended or timed out first.
    std::optional<Reply> read_reply(bool expect_body = true);
    // True when the server closed the connection (EOF or reset) before the timeout.
    bool wait_closed();
    // Bytes received but not yet consumed by read_reply.
    const std::string& pending() const { return buf_; }

private:
    bool fill();  // one recv into buf_; false on EOF, error or timeout
    int fd_ = -1;
    std::string buf_;
    bool timed_out_ = false;
};

struct CommandResult {
    int exit_code = -1;
    std::string output;
};
CommandResult run_command(const std::string& cmd);

bool curl_has_http2();

}  // namespace kavo::http::test
