// Connections under pressure: the cap full of unfinished heads, a router
// changed under open connections, idle keep-alive connections at shutdown and
// answers that their clients do not take.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "sample_routes.hpp"
#include "test_support.hpp"

namespace kavo::http::test {
namespace {

using namespace std::chrono_literals;

const std::string HEALTH = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string HEALTH_CLOSE = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    const auto n = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
}

TEST(ConnectionCap, TheOldestUnfinishedHeadMakesRoomWhenNothingIsIdle) {
    // An HTTP/2 header block is unfinished while CONTINUATION frames are owed:
    // a HEADERS frame with END_STREAM but not END_HEADERS (:method GET,
    // :scheme http, :path /health, :authority t), finished by an empty CONTINUATION.
    const std::string h2_start = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "") +
                                 h2_frame(1, 1, 1, "\x82\x86\x04\x07/health\x01\x01t");
    struct Case {
        const char* name;
        std::string head_start, head_end;
    } cases[] = {
        {"http/1.1 head sent in part", "GET /health HTTP/1.1\r\nHost: t\r\nX-Slow: aaaa", "\r\n\r\n"},
        {"http/2 header block without its end", h2_start, h2_frame(9, 4, 1, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Observed seen;
        ServerLimits limits;
        limits.max_connections = 2;
        TestServer server(sample_routes(seen), limits);
        // The pauses let the server see each head begin, in this order.
        RawClient older(server.port());
        older.send(c.head_start);
        std::this_thread::sleep_for(200ms);
        RawClient newer(server.port());
        newer.send(c.head_start);
        std::this_thread::sleep_for(200ms);

        RawClient probe(server.port());
        probe.send(HEALTH_CLOSE);
        const auto reply = probe.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_TRUE(older.wait_closed());
        // One place was needed, and one head gave it: the newer still gets its answer.
        newer.send(c.head_end);
        for (int i = 0; i < 100 && seen.calls.load() < 2; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(seen.calls.load(), 2);
    }
}

TEST(RouterSwitch, RequestsStartingAfterTheSwitchReachTheNewRouter) {
    Observed seen_old, seen_new;
    TestServer server(sample_routes(seen_old));
    RawClient kept(server.port());
    kept.send(HEALTH);
    ASSERT_TRUE(kept.read_reply());
    EXPECT_EQ(seen_old.calls.load(), 1);

    server.server().set_router(std::make_shared<const Router>(sample_routes(seen_new)));
    kept.send(HEALTH);  // a connection open at the switch stays and is served
    const auto on_kept = kept.read_reply();
    ASSERT_TRUE(on_kept);
    EXPECT_EQ(on_kept->status, 200u);
    RawClient fresh(server.port());
    fresh.send(HEALTH);
    ASSERT_TRUE(fresh.read_reply());
    EXPECT_EQ(seen_old.calls.load(), 1);
    EXPECT_EQ(seen_new.calls.load(), 2);
}

TEST(Shutdown, AnIdleKeepAliveConnectionAnswersARequestThatArrivesJustAfter) {
    Observed seen;
    TestServer server(sample_routes(seen));
    RawClient kept(server.port());
    kept.send(HEALTH);
    ASSERT_TRUE(kept.read_reply());

    server.server().shutdown();
    std::this_thread::sleep_for(50ms);  // the stop has reached the connection
    kept.send(HEALTH);
    const auto reply = kept.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->get("connection"), "close");
    EXPECT_TRUE(kept.wait_closed());
}

TEST(AnswerBudget, AnswersNotTakenRefuseNewBodiesUntilTheyGo) {
    Observed seen;
    ServerLimits limits;
    limits.max_buffered_answer_bytes = BIG_ANSWER_BYTES / 2;
    TestServer server(sample_routes(seen), limits);
    const std::string post = "POST /rpc HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi";
    {
        RawClient stuck(server.port());
        stuck.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");  // and never read
        // Bodies are taken until the answer is ready; from then on they are refused.
        std::optional<Reply> reply;
        for (int i = 0; i < 250 && !(reply && reply->body == "refused:"); ++i) {
            std::this_thread::sleep_for(20ms);
            RawClient client(server.port());
            client.send(post);
            reply = client.read_reply();
            ASSERT_TRUE(reply);
        }
        EXPECT_EQ(reply->body, "refused:");
        EXPECT_EQ(reply->get("connection"), "close");
        // A request without a body is not work the budget holds back.
        RawClient probe(server.port());
        probe.send(HEALTH);
        ASSERT_TRUE(probe.read_reply());
    }  // the client that did not read leaves, and its answer with it
    std::string body;
    for (int i = 0; i < 100 && body != "complete:hi"; ++i) {
        std::this_thread::sleep_for(20ms);
        RawClient later(server.port());
        later.send(post);
        const auto reply = later.read_reply();
        ASSERT_TRUE(reply);
        body = reply->body;
    }
    EXPECT_EQ(body, "complete:hi");
}

}  // namespace
}  // namespace kavo::http::test
