/*
 * Checks how a server starts and stops: what shutdown does to idle, busy and stalled connections,
 * how a failed bind is reported, how endpoints are printed and which flags the sockets carry. The
 * shutdown tests run stop() on a second thread, because it blocks until the server has drained,
 * and measure it with timed waits. The slow route's entered and release signals in Observed fix
 * the order of events between the test and the handler.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "sample_routes.hpp"
#include "test_support.hpp"

namespace kavo::http::test {
namespace {

const std::string SLOW_GET = "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(Lifecycle, ShutdownLetsTheRequestInFlightFinishAndClosesIdleConnections) {
    Observed seen;
    TestServer server(sample_routes(seen));
    RawClient idle(server.port());
    idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(idle.read_reply());  // now idle between requests
    // A second connection, so that one client is between requests and the other is inside a
    // handler when shutdown comes.
    RawClient busy(server.port());
    busy.send(SLOW_GET);
    // Shutdown may start only once the handler is running, otherwise the request might not count
    // as in flight.
    ASSERT_TRUE(seen.wait_slow_entered(std::chrono::seconds(5)));

    server.server().shutdown();
    server.server().shutdown();  // idempotent
    EXPECT_TRUE(idle.wait_closed());
    auto waited = std::async(std::launch::async, [&] { return server.stop(); });
    // A timeout is the wanted result here: the handler has not been released, so stop() must still
    // be blocked.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "wait() returned while a handler was still running";
    // New connections are refused once the listener has stopped (it closes on its own strand).
    bool refused = false;
    // Tries for about two seconds, 100 times 20 ms. RawClient throws when connect fails, so an
    // exception means the listener is gone.
    for (int i = 0; i < 100 && !refused; ++i) {
        try {
            RawClient late(server.port());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } catch (const std::runtime_error&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);

    // Only now may the handler return; everything above relies on it still being blocked.
    seen.release_slow();
    const auto reply = busy.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
    EXPECT_EQ(reply->get("connection"), "close");
    EXPECT_TRUE(busy.wait_closed());
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto results = waited.get();
    // One listen call gives one slot in the result.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].has_value());
}

TEST(Lifecycle, ShutdownIsNotHeldByAStalledClient) {
    Observed seen;
    ServerLimits limits;
    // The request timeout is what frees the stalled connection, so it is kept well below the five
    // seconds allowed for stop().
    limits.request_timeout_secs = 1;
    TestServer server(sample_routes(seen), limits);
    RawClient stalled(server.port());
    // Ten bytes are declared but two are sent, so the server is left waiting for the other eight.
    stalled.send("POST /rpc HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
    // Gives the server time to accept the connection and start reading before the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto waited = std::async(std::launch::async, [&] { return server.stop(); });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(stalled.wait_closed());
}

TEST(Lifecycle, BindFailureNamesTheAddressWithTheSystemCause) {
    Observed seen;
    TestServer first(sample_routes(seen));
    boost::asio::io_context io;
    // This server's io_context is never run, so listen() has to report the failure directly to its
    // caller.
    Server second(io, std::make_shared<const Router>(sample_routes(seen)));
    const boost::asio::ip::tcp::endpoint taken(boost::asio::ip::make_address("127.0.0.1"), first.port());
    const Status st = second.listen(taken);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "Failed to bind 127.0.0.1:" + std::to_string(first.port()));
    ASSERT_EQ(st.error().causes().size(), 1u);
    EXPECT_NE(st.error().causes()[0].find("Address already in use"), std::string::npos) << st.error().causes()[0];
    // wait() reports the failed listen in its slot, and returns since nothing runs.
    const auto results = second.wait();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].has_value());
}

TEST(Lifecycle, Ipv6EndpointsAreWrittenInBrackets) {
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(endpoint_text({boost::asio::ip::make_address("::"), 8092}), "[::]:8092");
    EXPECT_EQ(endpoint_text({boost::asio::ip::make_address("127.0.0.1"), 8092}), "127.0.0.1:8092");
}

// Child processes must not inherit our listening or accepted sockets.
TEST(Lifecycle, EverySocketIsCloseOnExec) {
    Observed seen;
    TestServer server(sample_routes(seen));
    RawClient client(server.port());
    client.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.read_reply());  // the accepted socket exists now
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The error_code overload lets a descriptor that has vanished since it was listed be
        // skipped instead of throwing.
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // Links of sockets read like "socket:[12345]"; files and pipes are passed over.
        if (ec || target.rfind("socket:", 0) != 0) continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++sockets;
        // On Linux an accepted socket does not inherit this flag from its listener, so it has to
        // be set for each one.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
    EXPECT_GE(sockets, 3);  // listener, accepted, client
}

}  // namespace
}  // namespace kavo::http::test
