/*
 * Sends bodies at and above a small cap, and requests that stop halfway, to a live server, and
 * checks whether it answers, keeps the connection or closes it. All tests share the limits from
 * small_limits, so the sizes and waits below only make sense together with those values.
 */
#include <gtest/gtest.h>

#include <string>

#include "sample_routes.hpp"
#include "test_support.hpp"

namespace kavo::http::test {
namespace {

// A cap of 100 bytes keeps the requests short, and a timeout of one second keeps the stall cases
// quick.
ServerLimits small_limits() {
    ServerLimits limits;
    limits.max_body_bytes = 100;
    limits.request_timeout_secs = 1;
    return limits;
}

class LimitsTest : public ::testing::Test {
protected:
    Observed seen;
    TestServer server{sample_routes(seen), small_limits()};
};

TEST_F(LimitsTest, BodyAtTheCapIsAccepted) {
    RawClient client(server.port());
    const std::string body(100, 'x');
    client.send("POST /rpc HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + body);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "complete:" + body);
    // A body within the cap was read to its end, so the connection stays usable.
    EXPECT_EQ(reply->header("connection"), nullptr);
}

TEST_F(LimitsTest, DeclaredLengthOverTheCapIsAnsweredThenClosed) {
    RawClient client(server.port());
    // Only part of the body is sent: the answer must not wait for the rest.
    client.send("POST /rpc HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'x'));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);  // the handler saw TooLarge
    EXPECT_EQ(reply->get("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
    // An oversized body still reaches the handler once, and it is the handler that picks the
    // status.
    EXPECT_EQ(seen.calls.load(), 1);
}

TEST_F(LimitsTest, ChunkedBodyGrowingOverTheCapIsAnsweredThenClosed) {
    RawClient client(server.port());
    std::string request = "POST /rpc HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal, so 28 means 40 bytes. The total goes 40, 80, 120, which passes
    // the cap of 100 at the third chunk, and no final chunk of size 0 is sent.
    for (int i = 0; i < 4; ++i) request += "28\r\n" + std::string(40, 'y') + "\r\n";  // 160 bytes, unfinished
    client.send(request);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->get("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(LimitsTest, StalledClientIsCutByTheRequestTimeout) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"partial head", "POST /rpc HTTP/1.1\r\nHost: t\r\n"},
        {"partial body", "POST /rpc HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
        {"partial h2 preface", "PRI * HTTP/2.0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four seconds leaves room for the one-second request timeout to act first.
        RawClient client(server.port(), 4);  // a hang shows up as a receive timeout
        client.send(c.bytes);
        EXPECT_TRUE(client.wait_closed());
    }
    // A request cut off by the timeout never gets to a handler, even when its head was complete.
    EXPECT_EQ(seen.calls.load(), 0);
}

}  // namespace
}  // namespace kavo::http::test
