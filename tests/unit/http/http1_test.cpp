/*
 * Writes HTTP/1.0 and HTTP/1.1 requests byte by byte to a live server through RawClient and checks
 * the parsed replies, covering routing, CORS, body framing, connection reuse and malformed input.
 * The fixture gives each test its own server and its own counters. Replies on a connection are
 * read in the order the requests were sent. Where a close is expected, wait_closed comes last
 * because it throws away whatever is still unread.
 */
#include <gtest/gtest.h>

#include <string>

#include "sample_routes.hpp"
#include "test_support.hpp"

namespace kavo::http::test {
namespace {

// Content-Length is computed from body, so the framing is right for any content: the body "one"
// gives "Content-Length: 3". Each header in extra must end with its own CRLF.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Builds a request without a body for whichever method is passed, so HEAD and OPTIONS go through
// here as well. The last CRLF closes the header block, and headers in extra must bring their own.
std::string get(std::string_view method, std::string_view target, std::string_view extra = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

class Http1Test : public ::testing::Test {
protected:
    Observed seen;
    // Declared after seen because the handlers refer to it until the server has been torn down.
    TestServer server{sample_routes(seen)};
};

TEST_F(Http1Test, RoutesOverTheWire) {
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
        // nullptr means that the Allow header is not checked, not that it must be absent.
        const char* allow;
    } cases[] = {
        {get("GET", "/health"), 200, R"({"ok":true})", nullptr},
        {get("GET", "/health?verbose=1&x=/rpc"), 200, R"({"ok":true})", nullptr},
        {get("GET", "/health/"), 404, "", nullptr},
        {get("GET", "/nope?x=1"), 404, "", nullptr},
        {get("GET", "/rpc"), 405, "", "POST"},
        {post("/health", "{}"), 405, "", "GET,HEAD"},
        {post("/rpc?trace=1", R"({"a":1})"), 200, R"(complete:{"a":1})", nullptr},
        {get("OPTIONS", "/rpc"), 405, "", "POST"},  // no CORS request headers: not a preflight
    };
    // One client serves all the cases, so a stray byte after one answer or an early close shows up
    // as a failure in the next case.
    RawClient client(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        client.send(c.request);
        const auto reply = client.read_reply();
        // Must be an ASSERT, since reply is dereferenced below.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        ASSERT_NE(reply->header("access-control-allow-origin"), nullptr);
        EXPECT_EQ(reply->get("access-control-allow-origin"), "*");
        if (c.allow != nullptr) {
            ASSERT_NE(reply->header("allow"), nullptr);
            EXPECT_EQ(reply->get("allow"), c.allow);
        }
        // HTTP/1.1 connections persist by default, so the server has nothing to announce unless it
        // is about to close.
        EXPECT_EQ(reply->header("connection"), nullptr);  // all on one keep-alive connection
    }
    // The handler writes last_peer on a server thread, so reading it takes the same mutex.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.last_peer, "127.0.0.1");
}

TEST_F(Http1Test, HeadAnswersLikeGetWithoutBody) {
    RawClient client(server.port());
    client.send(get("GET", "/health"));
    const auto full = client.read_reply();
    client.send(get("HEAD", "/health"));
    // A HEAD answer announces a length but sends no body. Without false, read_reply would wait for
    // 11 bytes that never come.
    const auto head = client.read_reply(false);
    ASSERT_TRUE(full && head);
    EXPECT_EQ(head->status, full->status);
    // Compares every name and value in order, so a header that varies between answers, such as a
    // clock time, would make this test unstable.
    EXPECT_EQ(head->headers, full->headers);
    EXPECT_EQ(head->get("content-length"), std::to_string(full->body.size()));
    // Had the body been sent, it would now sit in front of the next answer.
    client.send(get("GET", "/nope"));
    const auto next = client.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
}

TEST_F(Http1Test, PreflightIsAnsweredByTheLayer) {
    RawClient client(server.port());
    // Origin together with Access-Control-Request-Method is what marks a preflight. The bare
    // OPTIONS in RoutesOverTheWire goes to the router and gets 405.
    client.send(get("OPTIONS", "/rpc",
                    "Origin: https://example.test\r\nAccess-Control-Request-Method: POST\r\n"
                    "Access-Control-Request-Headers: content-type\r\n"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    for (const char* name :
         {"access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers"}) {
        // Checks the pointer before the next line dereferences it.
        ASSERT_NE(reply->header(name), nullptr) << name;
        EXPECT_EQ(*reply->header(name), "*") << name;
    }
    // Browsers do not accept wildcard values for requests with credentials, so the "*" answers
    // above fit with this header being absent.
    EXPECT_EQ(reply->header("access-control-allow-credentials"), nullptr);
    EXPECT_EQ(reply->header("access-control-max-age"), nullptr);
    EXPECT_EQ(reply->header("access-control-expose-headers"), nullptr);
    // Also on a path no route knows: the preflight never reaches the router.
    client.send(get("OPTIONS", "/unknown", "Origin: x\r\nAccess-Control-Request-Method: GET\r\n"));
    const auto unknown = client.read_reply();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 200);
    EXPECT_EQ(seen.calls.load(), 0);
}

TEST_F(Http1Test, PipelinedAndChunkedRequestsOnOneConnection) {
    RawClient client(server.port());
    // All three requests go out before any reply is read, so the server has to keep the bytes that
    // follow one request for the next. The chunks of 3 and 4 bytes join to "two-and", and the
    // chunk of size 0 ends the body.
    client.send(
        post("/rpc", "one") + get("GET", "/health") +
        "POST /rpc HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n4\r\n-and\r\n0\r\n\r\n");
    // HTTP/1.1 answers come in request order, so a, b and c match the three requests above.
    const auto a = client.read_reply();
    const auto b = client.read_reply();
    const auto c = client.read_reply();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->body, "complete:one");
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(c->body, "complete:two-and");
}

TEST_F(Http1Test, ClientAskingToCloseIsClosedAfterTheAnswer) {
    RawClient client(server.port());
    client.send(get("GET", "/health", "Connection: close\r\n"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("connection"), "close");
    // True only when the connection ended by itself; a receive timeout gives false.
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Http1Test, Http10GetsKeepAliveOnlyWhenAsked) {
    RawClient client(server.port());
    // HTTP/1.0 closes after each answer by default, so the client has to ask to keep the
    // connection and the server has to confirm it.
    client.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const auto kept = client.read_reply();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->get("connection"), "keep-alive");
    // The same connection without the header falls back to the default, which shows that
    // keep-alive is decided per request.
    client.send("GET /health HTTP/1.0\r\n\r\n");
    const auto last = client.read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->get("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Http1Test, MalformedRequestGets400AndClose) {
    RawClient client(server.port());
    // The line has no target or version, so it cannot be parsed. After that the start of a next
    // request cannot be found, which is why the connection must end.
    client.send("GARBAGE\r\n\r\n");
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(seen.calls.load(), 0);
}

TEST_F(Http1Test, OversizedHeaderGets431) {
    RawClient client(server.port());
    // The single header is 20000 bytes long and has to exceed the server's header limit. Raising
    // that limit above this size would break the test.
    client.send(get("GET", "/health", "X-Big: " + std::string(20000, 'a') + "\r\n"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Http1Test, BrokenChunkedBodyIsReportedToTheHandler) {
    RawClient client(server.port());
    // The head and the first chunk are valid, but "zz" is not a hexadecimal chunk size, so reading
    // fails partway through the body.
    client.send("POST /rpc HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    // Only the prefix is checked, so the test does not depend on which body bytes the handler was
    // given.
    EXPECT_EQ(reply->body.rfind("read-failed:", 0), 0u);
    // The end of the broken body is unknown, so the connection cannot be used again.
    EXPECT_EQ(reply->get("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Http1Test, ExpectContinueGetsInterimAnswer) {
    RawClient client(server.port());
    // The five announced bytes are held back until the server has agreed to receive them.
    client.send("POST /rpc HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // A 100 answer has no body. The final answer follows on the same connection once the body has
    // been sent.
    const auto interim = client.read_reply(false);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send("hello");
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "complete:hello");
}

}  // namespace
}  // namespace kavo::http::test
