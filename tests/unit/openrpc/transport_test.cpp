/*
 * Runs OpenRpcTransport over a real Unix socket against a scripted FakeProcManager. A test sets
 * the reply first, makes a call through call_outcome, then compares the rendered error and, where
 * it matters, the request the manager recorded. Every call runs to completion before the next
 * line, so the records can be read without waiting. The last two tests have no server at all and
 * cover failures before or at the connection.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_proc_manager.hpp"
#include "openrpc/transport.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace {

using kavo::openrpc::OpenRpcError;
using kavo::openrpc::OpenRpcTransport;
using kavo_test::FakeProcManager;
using kavo_test::run_sync;
using nlohmann::ordered_json;

// Insertion order is kept, and the exact body expected in the first test relies on src coming
// before content.
ordered_json params_ab() {
    ordered_json p;
    p["src"] = "a";
    p["content"] = "b";
    return p;
}

// The rendered error of one call, or "ok" when it succeeded.
std::string call_outcome(const OpenRpcTransport& t) {
    // Each call gets a fresh io_context from run_sync, so one transport is used across several
    // event loops.
    auto r = run_sync(t.call<nlohmann::json>("logs.insert", params_ab()));
    return r ? "ok" : r.error().render();
}

// Member order matters: the manager needs the directory and path to bind its socket. Destruction
// runs in reverse, so the manager removes its socket before the directory goes.
class TransportTest : public ::testing::Test {
protected:
    const kavo_test::TempDir dir{"/tmp"};  // short enough for a socket path
    std::string path = dir.file("rpc.sock");
    FakeProcManager manager{path};
    OpenRpcTransport transport{path, "/rpc", std::chrono::seconds(10)};
};

// The whole head is compared as one string, which fixes the order of the headers and shows that no
// others are sent.
TEST_F(TransportTest, SendsCompactEnvelopeAsOneHttp11PostWithDeclaredLength) {
    ASSERT_EQ(call_outcome(transport), "ok");
    auto seen = manager.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string body = R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"a","content":"b"},"id":1})";
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].head,
              "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
}

// The failed call uses up id 1, so the two that follow carry 2 and 3; an id is never reused after
// an error.
TEST_F(TransportTest, IdsCountUpAcrossFailedCalls) {
    manager.reply_status("404 Not Found", "nope");
    EXPECT_NE(call_outcome(transport), "ok");
    manager.reply_json(FakeProcManager::success("{}", 99));  // an id that differs is accepted
    EXPECT_EQ(call_outcome(transport), "ok");
    EXPECT_EQ(call_outcome(transport), "ok");
    auto bodies = manager.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_TRUE(bodies[0].ends_with(R"(,"id":1})"));
    EXPECT_TRUE(bodies[1].ends_with(R"(,"id":2})"));
    EXPECT_TRUE(bodies[2].ends_with(R"(,"id":3})"));
    EXPECT_EQ(manager.connections(), 3u);  // one fresh connection per call
}

struct AnswerCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* name;
    const char* status;
    std::string body;
    std::string rendering;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
};

// Inherits the fixture, so each case has its own directory, manager and transport.
class TransportAnswerTest : public TransportTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TransportAnswerTest, RendersTheFailure) {
    const auto& c = GetParam();
    manager.reply_status(c.status, c.body);
    std::string got = call_outcome(transport);
    if (c.prefix_only) {
        EXPECT_TRUE(got.starts_with(c.rendering)) << got;
        // The prefix alone is not enough; some description has to follow it.
        EXPECT_GT(got.size(), c.rendering.size()) << "the reader's description follows the prefix";
    } else {
        EXPECT_EQ(got, c.rendering);
    }
}

// The bad-bytes literals are split before "b" because b is a hex digit and would otherwise join
// the escape. The invalid byte is rendered as U+FFFD, the three bytes EF BF BD. A null result
// counts as no result, and an error object wins even when a result is present.
INSTANTIATE_TEST_SUITE_P(
    Answers, TransportAnswerTest,
    ::testing::Values(
        AnswerCase{"NotFound", "404 Not Found", "nope", "Transport error: HTTP 404 Not Found from /rpc: nope"},
        AnswerCase{"ServerErrorWithBadBytes", "500 Internal Server Error",
                   "a\xff"
                   "b",
                   "Transport error: HTTP 500 Internal Server Error from /rpc: a\xEF\xBF\xBD"
                   "b"},
        AnswerCase{"NullResult", "200 OK", R"({"jsonrpc":"2.0","result":null,"id":1})",
                   "Invalid response: Response contains neither result nor error"},
        AnswerCase{"NoResultNoError", "200 OK", R"({"jsonrpc":"2.0","id":1})",
                   "Invalid response: Response contains neither result nor error"},
        AnswerCase{"ErrorObject", "200 OK",
                   R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})",
                   "RPC error -32601: Method not found"},
        AnswerCase{"ErrorWithData", "200 OK",
                   R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":{"x":1}},"id":1})",
                   R"(RPC error -32601: Method not found (data: {"x":1}))"},
        AnswerCase{"ErrorWinsOverResult", "200 OK",
                   R"({"jsonrpc":"2.0","result":{},"error":{"code":7,"message":"m"},"id":1})", "RPC error 7: m"},
        AnswerCase{"StringId", "200 OK", R"({"jsonrpc":"2.0","result":{},"id":"1"})",
                   "Deserialization error: Failed to parse response: ", true},
        AnswerCase{"NullId", "200 OK", R"({"jsonrpc":"2.0","result":{},"id":null})",
                   "Deserialization error: Failed to parse response: ", true},
        AnswerCase{"NotUtf8", "200 OK", "{\"jsonrpc\":\"2.0\",\"result\":\"\xc3\x28\",\"id\":1}",
                   "Deserialization error: Response is not valid UTF-8: ", true},
        AnswerCase{"EmptyNoContent", "204 No Content", "", "Deserialization error: Failed to parse response: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The manager reads the request and then closes, so the connection itself works and the failure
// falls in the wait for an answer. The caller gets the error, and stderr gets exactly one line
// about the connection.
TEST_F(TransportTest, PeerClosingWithoutAnswerFailsAndLeavesOneStderrLine) {
    manager.close_without_answer();
    ::testing::internal::CaptureStderr();
    std::string got = call_outcome(transport);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.starts_with("Transport error: Request failed: ")) << got;
    EXPECT_TRUE(err.starts_with("OpenRPC transport: connection error: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(TransportTest, PeerThatNeverAnswersFailsAtTheTimeLimit) {
    manager.hang();
    // A second transport on the same socket with a limit of 100 ms in place of the fixture's 10 s.
    // The manager keeps the connection open, so only this limit can end the call.
    OpenRpcTransport bounded(path, "/rpc", std::chrono::milliseconds(100));
    ::testing::internal::CaptureStderr();
    std::string got = call_outcome(bounded);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "Transport error: Request failed: timed out");
}

// Written out as it is, this target would break the request line at the space and smuggle in an
// extra header after the line break. The call must fail while the request is being built, so the
// manager records nothing.
TEST_F(TransportTest, RequestTargetThatIsNoPathIsRefusedBeforeSending) {
    OpenRpcTransport bad(path, "/r pc\r\nX: y");
    EXPECT_TRUE(call_outcome(bad).starts_with("Transport error: Failed to build request: "));
    EXPECT_TRUE(manager.requests().empty());
}

// The directory exists but the socket does not, so connecting fails with ENOENT, which is error 2.
TEST(TransportConnect, MissingSocketIsAConnectionErrorNamingPathAndOsError) {
    const kavo_test::TempDir dir{"/tmp"};  // short enough for a socket path
    std::string path = dir.file("absent.sock");
    OpenRpcTransport t(path, "/rpc");
    EXPECT_EQ(call_outcome(t),
              "Connection error: Failed to connect to " + path + ": No such file or directory (os error 2)");
}

// The socket is absent here too, yet the error is about serialization: parameters are checked
// before any attempt to connect.
TEST(TransportConnect, NonObjectParamsAreASerializationError) {
    const kavo_test::TempDir dir{"/tmp"};  // short enough for a socket path
    OpenRpcTransport t(dir.file("absent.sock"), "/rpc");
    auto r = run_sync(t.call<nlohmann::json>("m", ordered_json::array()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenRpcError::Kind::Serialization);
    EXPECT_TRUE(r.error().render().starts_with("Serialization error: "));
}

}  // namespace
