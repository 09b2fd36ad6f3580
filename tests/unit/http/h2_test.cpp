/*
 * Runs the curl and nghttp command line tools against a live server on a loopback port, over
 * cleartext HTTP/2, and searches the text they print. The routes come from sample_routes, whose
 * handlers count their calls in Observed, so a test can also tell which requests got as far as a
 * handler. A test is skipped where the tool it needs is missing. The shutdown test depends on its
 * order: the slow handler must be running before shutdown starts and is released only afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "sample_routes.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace kavo::http::test {
namespace {

// curl speaking HTTP/2 with prior knowledge; -i shows the status line and headers.
std::string curl_h2(std::uint16_t port, const std::string& args) {
    return "curl -sS -i --max-time 10 --http2-prior-knowledge " + args + " http://127.0.0.1:" + std::to_string(port);
}

// The shell exits with 127 when it cannot find the program, which reads as unavailable here.
bool nghttp_available() { return run_command("nghttp --version").exit_code == 0; }

int count(const std::string& haystack, std::string_view needle) {
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

class H2Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, although the fixture's server has
        // already been started by then.
        if (!curl_has_http2()) GTEST_SKIP() << "curl without HTTP/2";
    }
    Observed seen;
    // Must stay below seen: the routes hold a reference to it, and members are destroyed in
    // reverse order, so the server's threads are joined before seen goes away.
    TestServer server{sample_routes(seen)};
};

TEST_F(H2Test, PriorKnowledgeRequests) {
    struct Case {
        std::string args;
        std::string path;
        std::string status_line;
        std::string needle;  // must appear in the output
    } cases[] = {
        {"-X POST -H 'content-type: application/json' -d '{\"x\":1}'", "/rpc?q=1", "HTTP/2 200", "complete:{\"x\":1}"},
        {"", "/health", "HTTP/2 200", "{\"ok\":true}"},
        {"-I", "/health", "HTTP/2 200", "content-length: 11"},
        {"", "/health/", "HTTP/2 404", "access-control-allow-origin: *"},
        {"", "/rpc", "HTTP/2 405", "allow: POST"},
        {"-X OPTIONS -H 'origin: https://a.test' -H 'access-control-request-method: POST'", "/rpc", "HTTP/2 200",
         "access-control-allow-methods: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " " + c.path);
        const auto r = run_command(curl_h2(server.port(), c.args) + c.path);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        // rfind with position 0 can match only at the start, so this demands that the output
        // begins with the status line.
        EXPECT_EQ(r.output.rfind(c.status_line, 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.needle), std::string::npos) << r.output;
        // Checked for every case, so the 404, the 405 and the preflight must carry the header as
        // well.
        EXPECT_NE(r.output.find("access-control-allow-origin: *"), std::string::npos) << r.output;
    }
    // HEAD carries no body: the output ends with the header block.
    const auto head = run_command(curl_h2(server.port(), "-I") + "/health");
    // The table's -I case expects content-length 11, the size of this JSON text, so the length is
    // announced even though the text is absent.
    EXPECT_EQ(head.output.find("{\"ok\":true}"), std::string::npos);
    // Only the two GETs, the HEAD and the POST reached handlers; the preflight did not.
    EXPECT_EQ(seen.calls.load(), 4);
}

// curl 7.88 cannot reuse a prior-knowledge connection; nghttp sends the three
// requests as concurrent streams of one connection.
TEST_F(H2Test, SeveralStreamsOnOneConnection) {
    if (!nghttp_available()) GTEST_SKIP() << "nghttp missing";
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/health?";
    // If nghttp hangs, timeout ends it and exits with 124, so the exit code check fails instead of
    // the test blocking.
    const auto r = run_command("timeout 10 nghttp -v " + url + "a " + url + "b " + url + "c");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Three answers with four fields give 12 lines. Adding or dropping a response header on the
    // server changes this number.
    EXPECT_EQ(count(r.output, "recv (stream_id="), 3 * 4) << r.output;  // 4 header fields per answer
    EXPECT_EQ(count(r.output, R"({"ok":true})"), 3) << r.output;
    // A single connect line is the proof that the three requests shared one connection.
    EXPECT_EQ(count(r.output, "Connected"), 1) << r.output;
}

TEST_F(H2Test, RequestInFlightFinishesAfterShutdown) {
    // run_command blocks until curl exits, and curl cannot exit before the slow handler is
    // released, so it needs its own thread.
    auto request = std::async(std::launch::async, [&] { return run_command(curl_h2(server.port(), "") + "/slow"); });
    // Without this wait, shutdown could come before curl has connected, and there would be no
    // request in flight to test.
    ASSERT_TRUE(seen.wait_slow_entered(std::chrono::seconds(5)));
    server.server().shutdown();
    // stop() blocks while the handler runs, so it is started on another thread and this one stays
    // free to release the handler.
    auto waited = std::async(std::launch::async, [&] { return server.stop(); });
    seen.release_slow();
    const auto r = request.get();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.rfind("HTTP/2 200", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("done"), std::string::npos);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(H2Limits, BodyOverTheCapIsAnsweredAndTheStreamResetWithoutError) {
    if (!nghttp_available()) GTEST_SKIP() << "nghttp missing";
    Observed seen;
    ServerLimits limits;
    limits.max_body_bytes = 1000;
    TestServer server(sample_routes(seen), limits);
    const kavo_test::TempDir scratch;
    const auto file = scratch.path() / "body";
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/rpc";
    // The first size equals the cap and must pass. The second is far above it and also above
    // HTTP/2's default flow-control window of 65535 bytes, so the client may still have data to
    // send when the answer comes.
    struct Case {
        std::size_t size;
        const char* status;
        bool reset;
    } cases[] = {{1000, ":status: 200", false}, {200000, ":status: 413", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before nghttp opens it. Opening it also truncates the previous case's content.
        std::ofstream(file, std::ios::binary) << std::string(c.size, 'z');
        // The -d option makes nghttp send a POST with the file as its body.
        const auto r = run_command("timeout 10 nghttp -v -d " + file.string() + " " + url);
        EXPECT_NE(r.output.find(c.status), std::string::npos) << r.output.substr(0, 3000);
        const bool reset = r.output.find("recv RST_STREAM") != std::string::npos;
        EXPECT_EQ(reset, c.reset) << r.output.substr(0, 3000);
        if (c.reset) {
            // In HTTP/2, a reset with NO_ERROR after a full answer tells the client to stop
            // uploading without discarding that answer.
            EXPECT_NE(r.output.find("error_code=NO_ERROR"), std::string::npos);
        }
    }
    // The oversized request reaches the handler too, which turns TooLarge into the 413.
    EXPECT_EQ(seen.calls.load(), 2);
}

}  // namespace
}  // namespace kavo::http::test
