// Handlers that answer later, from another thread: the connection waits for the
// answer, keeps the order of pipelined requests, answers 500 for a dropped
// responder, raises the cancel token when the client leaves, and a shutdown
// waits for the answer instead of cutting the request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace kavo::http::test {
namespace {

// A thread that answers queued requests when told to.
class LaterWorker {
public:
    // release_all starts a thread even for an empty queue, so there is one to join here.
    // Destroying a joinable std::thread would terminate the process.
    ~LaterWorker() {
        release_all();
        if (thread_.joinable()) thread_.join();
    }

    // Returning nullopt tells the server that the answer will come through the Responder. The
    // handler captures this, so the worker must outlive the server; the tests declare it first for
    // that reason.
    DeferringHandler handler() {
        return [this](const Request& req, Responder& later) -> std::optional<Response> {
            std::lock_guard lock(mu_);
            if (req.body == "drop") {
                Responder dropped = std::move(later);  // goes out of scope unanswered
                return std::nullopt;
            }
            // The body is copied because the answer is built later on another thread, after this
            // call has returned.
            waiting_.push_back({std::string(req.body), std::move(later)});
            cv_.notify_all();
            return std::nullopt;
        };
    }

    // Blocks until n requests wait.
    bool wait_for(std::size_t n) {
        // Gives up with false after 10 seconds, so a lost request fails the test instead of
        // hanging it. The count is of requests waiting now, not of all received: release_all sets
        // it back to zero.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_.size() >= n; });
    }

    // At least one request must be waiting, since front() on an empty deque is undefined; call
    // wait_for(1) first.
    CancelToken token_of_first() {
        std::lock_guard lock(mu_);
        return waiting_.front().later.cancel_token();
    }

    // Answers every waiting request from a thread of our own.
    void release_all() {
        std::deque<Pending> batch;
        {
            std::lock_guard lock(mu_);
            // Taking the whole queue in one swap keeps the lock short, and the answers are then
            // sent without holding mu_, so handlers can queue new requests meanwhile.
            batch.swap(waiting_);
        }
        // The previous batch must be finished first: assigning to a std::thread that is still
        // joinable terminates the process.
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([batch = std::move(batch)]() mutable {
            for (auto& p : batch) {
                Response r;
                r.content_type = "text/plain";
                r.body = "later:" + p.body;
                p.later.send(std::move(r));
            }
        });
    }

private:
    struct Pending {
        std::string body;
        Responder later;
    };
    // Guards waiting_ only. thread_ is not covered, so release_all is called from the test's own
    // thread alone.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Pending> waiting_;
    std::thread thread_;
};

// Asks for no close, so the connection stays open and two of these strings can be joined into one
// pipelined send.
std::string post(std::string_view body) {
    return "POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

Router later_router(LaterWorker& worker) {
    Router r;
    r.post_deferring("/later", worker.handler());
    r.get("/health", [](const Request&) {
        Response resp;
        resp.body = "ok";
        return resp;
    });
    return r;
}

TEST(DeferredAnswer, PipelinedRequestsKeepTheirOrderAndOtherConnectionsStayFree) {
    LaterWorker worker;
    TestServer server(later_router(worker));
    RawClient client(server.port());
    client.send(post("one") + post("two"));
    ASSERT_TRUE(worker.wait_for(1));

    // While the first answer is owed, another connection is served at once.
    RawClient other(server.port());
    other.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto health = other.read_reply();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");

    worker.release_all();
    auto first = client.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "later:one");
    // This holds only if the second request reaches the handler after the first was released. Had
    // both been waiting together, the first release_all would have taken both, and this wait would
    // time out.
    ASSERT_TRUE(worker.wait_for(1));
    worker.release_all();
    auto second = client.read_reply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "later:two");
}

TEST(DeferredAnswer, ADroppedResponderAnswers500) {
    LaterWorker worker;
    TestServer server(later_router(worker));
    RawClient client(server.port());
    client.send(post("drop"));
    // No release_all is needed: the responder is destroyed as the handler returns, and that alone
    // must produce the answer.
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500u);
}

TEST(DeferredAnswer, AClientThatLeavesRaisesTheCancelToken) {
    LaterWorker worker;
    TestServer server(later_router(worker));
    CancelToken token;
    {
        RawClient client(server.port());
        client.send(post("bye"));
        ASSERT_TRUE(worker.wait_for(1));
        token = worker.token_of_first();
        EXPECT_FALSE(token.cancelled());
    }  // closes the socket
    // The server notices the closed socket in its own time, so the token is polled for up to 5
    // seconds (500 times 10 ms).
    for (int i = 0; i < 500 && !token.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(token.cancelled());
    worker.release_all();  // the late answer goes nowhere and harms nothing
}

TEST(DeferredAnswer, ShutdownWaitsForTheAnswerAndClosesAfterIt) {
    LaterWorker worker;
    TestServer server(later_router(worker));
    RawClient client(server.port());
    client.send(post("last"));
    ASSERT_TRUE(worker.wait_for(1));
    // stop() is expected to block until the answer is sent, and the answer is released from this
    // thread, so stopping needs a thread of its own.
    std::thread stopper([&] { server.stop(); });
    // Gives stop() time to begin, so that the answer is released during the shutdown and not
    // before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    worker.release_all();
    auto reply = client.read_reply();
    // Joined before the assertion, because a failing ASSERT returns from the test and would
    // destroy a joinable thread.
    stopper.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "later:last");
    EXPECT_EQ(reply->get("connection"), "close");
}

TEST(DeferredAnswer, Http2StreamsAnswerLaterIndependently) {
    if (!curl_has_http2()) GTEST_SKIP() << "curl without HTTP/2";
    LaterWorker worker;
    TestServer server(later_router(worker));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/later";
    CommandResult result;
    std::thread client([&] {
        // curl's --next starts a fresh set of per-request options, so these are repeated for the
        // second request.
        const std::string h2 = " --max-time 20 --http2-prior-knowledge -o - ";
        result = run_command("curl -sS --parallel --parallel-immediate" + h2 + "-d a " + url + " --next" + h2 +
                             "-d b " + url);
    });
    // Both requests must be waiting before either is answered, unlike the pipelined HTTP/1.1 case,
    // where they arrive one at a time.
    ASSERT_TRUE(worker.wait_for(2));
    worker.release_all();
    client.join();
    // result is written by the client thread, so it is read only after the join. Either answer may
    // come first, hence the searches instead of a comparison of the whole output.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("later:a"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("later:b"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kavo::http::test
