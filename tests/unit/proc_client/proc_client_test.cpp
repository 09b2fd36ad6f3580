/*
 * Runs ProcClient against a fake manager on a socket in a temporary directory, and checks which
 * requests arrive, in what order and with what ids, and which debug records the client leaves. The
 * test body is the calling thread while the workers of Runtime drive the io_context, so a blocking
 * log call and the background log_async forwards can both make progress. Records and Finished
 * gather what the client reports from those threads. Results of background forwards may be read
 * once Finished has counted their callbacks.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>

#include "fake_proc_manager.hpp"
#include "kavo_embedder_lib/proc_client/proc_client.hpp"
#include "kavo_embedder_lib/proc_client/socket_path.hpp"
#include "support/temp_dir.hpp"

namespace {

using kavo::proc_client::ProcClient;
using kavo::proc_client::ProcClientOptions;
using kavo_test::FakeProcManager;
using namespace std::chrono_literals;

// The daemon's shape: one io_context on worker threads, the test body as main thread.
class Runtime {
public:
    // The members are initialised before this body runs, so guard_ already holds work when a
    // thread enters run(). Without it, run() could return at once on an idle context and leave
    // later forwards with no thread to run on.
    explicit Runtime(int threads = 2) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { io.run(); });
    }
    // The order matters: join() can return once run() has, and stop() makes run() return even with
    // operations pending, such as a call to a hung manager. Handlers still queued at that point
    // are not waited for. Joining here also keeps the workers from using io after it is destroyed.
    ~Runtime() {
        guard_.reset();
        io.stop();
        for (auto& t : workers_) t.join();
    }
    boost::asio::io_context io;

private:
    // Built from the executor of io, so it has to stay declared below io.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io.get_executor()};
    std::vector<std::thread> workers_;
};

// Debug records seen by the client, collected across threads.
class Records {
public:
    // The returned function keeps a pointer to this object, which must therefore outlive the
    // clients that were given it.
    std::function<void(const std::string&)> observer() {
        return [this](const std::string& text) {
            std::lock_guard lock(mu_);
            texts_.push_back(text);
        };
    }
    // Returns a copy made under the lock, so a test can go through it while further records
    // arrive.
    std::vector<std::string> all() const {
        std::lock_guard lock(mu_);
        return texts_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> texts_;
};

// Counts finished background forwards and lets the test wait for them (bounded).
class Finished {
public:
    // The functions handed out share one counter and point back to this object. Notifying under
    // the lock means a waiter cannot return, and let this object go out of scope, while notify_all
    // is still running.
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mu_);
            ++count_;
            cv_.notify_all();
        };
    }
    // Waits for the total since construction, not for n further callbacks, and returns false if
    // the limit passes first. Where one dropped forward has already counted 1, waiting for three
    // more therefore means wait_for(4).
    bool wait_for(int n, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

// params is pasted in as JSON text without escaping, so callers pass it in the exact member order
// they expect on the wire.
std::string logs_insert(const std::string& params, int id) {
    return R"({"jsonrpc":"2.0","method":"logs.insert","params":)" + params + R"(,"id":)" + std::to_string(id) + "}";
}

// Members are destroyed from the bottom up: runtime goes first and joins the workers while records
// and the directory still exist, so a late debug record finds its target. Locals of a test body go
// even earlier, which is why a test that hands out callbacks of a local Finished waits for them
// before it ends.
class ProcClientTest : public ::testing::Test {
protected:
    // The defaults keep the time limit and the bound on the line out of the way; tests of a hung
    // manager pass smaller ones. A test that wants delivery must create its FakeProcManager first,
    // since a client that finds none here stays standalone.
    std::shared_ptr<ProcClient> connect(std::chrono::milliseconds limit = 5s, std::size_t max_waiting = 1024) {
        ProcClientOptions options;
        options.call_time_limit = limit;
        options.max_waiting = max_waiting;
        options.debug_observer = records.observer();
        return ProcClient::connect(runtime.io, path, std::move(options));
    }

    const kavo_test::TempDir dir{"/tmp"};  // short enough for a socket path
    // Initialised from dir, so it must stay declared below it.
    std::string path = dir.file("rpc.sock");
    Records records;
    Runtime runtime;
};

TEST(SocketPath, ExplicitPathWinsElseHomeElseTmp) {
    using kavo::proc_client::resolve_socket_path;
    EXPECT_EQ(resolve_socket_path("/run/p.sock", "/home/u"), "/run/p.sock");
    // An empty explicit path still counts as given: it comes back as it is, with no fallback to
    // the home directory.
    EXPECT_EQ(resolve_socket_path("", "/home/u"), "");
    EXPECT_EQ(resolve_socket_path(std::nullopt, "/home/u"), "/home/u/kavo/var/sockets/kavo_proc/rpc.sock");
    EXPECT_EQ(resolve_socket_path(std::nullopt, std::nullopt), "/tmp/kavo/var/sockets/kavo_proc/rpc.sock");
    // The bytes 0xff and 0xfe never occur in valid UTF-8. Both values are passed over as if unset,
    // which leaves /tmp.
    EXPECT_EQ(resolve_socket_path("/bad\xff", "/home/\xfe"), "/tmp/kavo/var/sockets/kavo_proc/rpc.sock");
}

TEST_F(ProcClientTest, AbsentManagerMeansStandaloneForGood) {
    auto proc = connect();
    EXPECT_FALSE(proc->connected());
    EXPECT_EQ(records.all(), std::vector<std::string>{
                                 "kavo_proc not available at " + path + ": Connection error: Failed to connect to " +
                                 path + ": No such file or directory (os error 2) \u2014 running standalone"});
    // A manager that appears later is never contacted.
    FakeProcManager late(path);
    proc->log("kavo_embedderd.init.model_load", "Loading embedder models...", {"init"});
    Finished finished;
    proc->log_async("s", "c", {}, finished.callback());
    // Checked without waiting: a standalone client has to run the callback before log_async
    // returns, not hand it to a worker.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(late.connections(), 0u);
}

// Blocking and background forwards draw ids from one sequence: the two log calls take 1 and 2, the
// two log_async calls 3 and 4.
TEST_F(ProcClientTest, ForwardsExactPayloadsInOrderWithConsecutiveIds) {
    FakeProcManager manager(path);
    auto proc = connect();
    ASSERT_TRUE(proc->connected());
    EXPECT_EQ(records.all(), std::vector<std::string>{"Connected to kavo_proc at " + path});

    proc->log("kavo_embedderd.init.model_download", "Checking/downloading models...", {"init"});
    // Quotes, a backslash and a line break must arrive as JSON escapes, and an empty tag list is
    // still written as [].
    proc->log("s", "say \"hi\"\\\nbye", {});
    Finished finished;
    proc->log_async("kavo_embedderd.usage.embed", "first", {"kavo_embedderd", "usage"}, finished.callback());
    proc->log_async("kavo_embedderd.usage.embed", "second", {"kavo_embedderd", "usage"}, finished.callback());
    // log_async may return before delivery, so the bodies are complete only after this wait.
    ASSERT_TRUE(finished.wait_for(2));

    EXPECT_EQ(
        manager.bodies(),
        (std::vector<std::string>{
            logs_insert(
                R"({"src":"kavo_embedderd.init.model_download","content":"Checking/downloading models...","context_name":"core","tags":["init"]})",
                1),
            logs_insert(R"({"src":"s","content":"say \"hi\"\\\nbye","context_name":"core","tags":[]})", 2),
            logs_insert(
                R"({"src":"kavo_embedderd.usage.embed","content":"first","context_name":"core","tags":["kavo_embedderd","usage"]})",
                3),
            logs_insert(
                R"({"src":"kavo_embedderd.usage.embed","content":"second","context_name":"core","tags":["kavo_embedderd","usage"]})",
                4),
        }));
    // The one record is the message from connecting.
    EXPECT_EQ(records.all().size(), 1u) << "deliveries leave no records";
}

TEST_F(ProcClientTest, AnyObjectResultIsDeliveredOtherAnswersLeaveOneRecordEach) {
    FakeProcManager manager(path);
    auto proc = connect();
    const std::string failed = "Failed to insert kavo_proc log: ";
    // answer sets how the manager replies and runs before the forward is sent; record is the full
    // text expected from that forward.
    struct Case {
        std::function<void()> answer;
        std::optional<std::string> record;  // nothing: delivered
    } cases[] = {
        {[&] { manager.reply_json(FakeProcManager::success("{}")); }, std::nullopt},
        {[&] { manager.reply_json(FakeProcManager::success(R"({"other":true})")); }, std::nullopt},
        {[&] { manager.reply_json(FakeProcManager::success(R"({"logid":null})")); }, std::nullopt},
        {[&] { manager.reply_json(FakeProcManager::success("5")); },
         failed + "Deserialization error: Failed to deserialize result: invalid type: integer `5`, expected struct "
                  "LogsInsertOutput"},
        {[&] { manager.reply_json(FakeProcManager::success(R"("x")")); },
         failed + "Deserialization error: Failed to deserialize result: invalid type: string \"x\", expected struct "
                  "LogsInsertOutput"},
        {[&] { manager.reply_json(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"full"},"id":1})"); },
         failed + "RPC error -32000: full"},
        {[&] { manager.reply_status("404 Not Found", "nope"); },
         failed + "Transport error: HTTP 404 Not Found from /rpc: nope"},
    };
    for (auto& c : cases) {
        // The list keeps the connect message and the records of earlier cases, so growth is
        // measured per case. log returns after its outcome is known, which is why no wait is
        // needed before reading the list again.
        auto before = records.all().size();
        c.answer();
        proc->log("s", "c", {"init"});
        auto after = records.all();
        if (c.record) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), *c.record);
        } else {
            EXPECT_EQ(after.size(), before) << after.back();
        }
    }
}

TEST_F(ProcClientTest, DeliveryResumesAfterTheManagerRestarts) {
    // An optional lets the test end the manager and start another at the same path while the
    // client lives on.
    std::optional<FakeProcManager> manager(std::in_place, path);
    auto proc = connect();
    manager.reset();  // gone: its socket file is removed
    proc->log("s", "lost", {"init"});
    // The connect message plus one record for the lost forward.
    ASSERT_EQ(records.all().size(), 2u);
    EXPECT_EQ(records.all().back(), "Failed to insert kavo_proc log: Connection error: Failed to connect to " + path +
                                        ": No such file or directory (os error 2)");
    EXPECT_TRUE(proc->connected()) << "a failure never switches to standalone";

    manager.emplace(path);
    Finished finished;
    proc->log_async("s", "back", {"init"}, finished.callback());
    ASSERT_TRUE(finished.wait_for(1));
    ASSERT_EQ(manager->bodies().size(), 1u);
    // The id is 2 because the lost forward used up 1: a failure does not give its id back.
    EXPECT_EQ(manager->bodies()[0],
              logs_insert(R"({"src":"s","content":"back","context_name":"core","tags":["init"]})", 2));
}

TEST_F(ProcClientTest, HungManagerNeitherHoldsBackAsyncCallersNorBlocksLogForever) {
    FakeProcManager manager(path);
    constexpr auto limit = 500ms;
    auto proc = connect(limit);
    manager.hang();
    ::testing::internal::CaptureStderr();

    // Forwards finish strictly in line: each callback notes its own place.
    std::mutex order_mu;
    std::vector<int> order;
    Finished finished;
    // Notes the number before done() raises the count, so order holds all four numbers once
    // wait_for(4) succeeds. n and done are captured by value because the callback runs after this
    // call has returned.
    auto noted = [&](int n) {
        return [&, n, done = finished.callback()] {
            {
                std::lock_guard lock(order_mu);
                order.push_back(n);
            }
            done();
        };
    };
    const auto first_sent = std::chrono::steady_clock::now();
    proc->log_async("s", "1", {}, noted(1));
    ASSERT_TRUE(manager.wait_for_requests(1));
    // The first forward is stuck on the manager; these only join the line.
    for (int i = 2; i <= 4; ++i) proc->log_async("s", std::to_string(i), {}, noted(i));
    // The first forward's deadline starts after first_sent, so until `limit` has
    // passed nothing can have finished. (A test thread descheduled for longer
    // than that cannot tell, and skips the check.)
    const int finished_early = finished.count();
    if (std::chrono::steady_clock::now() - first_sent < limit) {
        EXPECT_EQ(finished_early, 0);
    }

    auto started = std::chrono::steady_clock::now();
    // Up to four forwards of about 500 ms each stand ahead, roughly 2 s in all. The 30 s bound
    // catches an endless wait without depending on exact timing.
    proc->log("s", "blocking", {"init"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "bounded by the time limit, not by the manager";

    ASSERT_TRUE(finished.wait_for(4, 30s));
    ::testing::internal::GetCapturedStderr();
    {
        std::lock_guard lock(order_mu);
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    }
    // Counted by text below rather than by size, since the list also holds the connect message.
    auto texts = records.all();
    std::string all;
    for (auto& t : texts) all += "\n  " + t;
    // Each of the four background forwards reached the manager and ran into the
    // time limit; the blocking one either gave up in line or timed out itself.
    const std::string timed_out = "Failed to insert kavo_proc log: Transport error: Request failed: timed out";
    const std::string gave_up = "Failed to insert kavo_proc log: timed out waiting behind earlier forwards";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), timed_out) + std::count(texts.begin(), texts.end(), gave_up), 5)
        << all;
    EXPECT_GE(std::count(texts.begin(), texts.end(), timed_out), 4) << all;
}

TEST_F(ProcClientTest, LineBeyondItsBoundDropsTheNewestWithOneRecordEach) {
    FakeProcManager manager(path);
    // The forward in progress must still be hung when the line fills up below:
    // the limit leaves the few calls in between seconds to spare. It also sets
    // how long the test takes, as that forward only ends by timing out.
    auto proc = connect(3s, 2);
    manager.hang();
    Finished finished;
    proc->log_async("s", "in progress", {}, finished.callback());
    // Once its request has arrived, this forward is in progress and no longer takes one of the two
    // waiting places.
    ASSERT_TRUE(manager.wait_for_requests(1));
    proc->log_async("s", "waits 1", {}, finished.callback());
    proc->log_async("s", "waits 2", {}, finished.callback());
    // Two forwards wait and max_waiting is 2, so this one finds the line full.
    proc->log_async("kavo_embedderd.usage.embed", "dropped", {}, finished.callback());
    // The blocking call obeys the same bound: it returns with a record instead of waiting for a
    // place.
    proc->log("kavo_embedderd.init.model_load", "dropped too", {"init"});
    EXPECT_EQ(finished.count(), 1) << "the dropped forward is finished at once";
    auto texts = records.all();
    // The connect message and one record for each of the two drops.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Dropped kavo_proc log from kavo_embedderd.usage.embed: 2 forwards already waiting");
    EXPECT_EQ(texts[2], "Dropped kavo_proc log from kavo_embedderd.init.model_load: 2 forwards already waiting");

    // Once the manager answers again the waiting ones go through, in order.
    ::testing::internal::CaptureStderr();
    manager.reply_json(FakeProcManager::success("{}"));
    ASSERT_TRUE(finished.wait_for(4, 30s));
    ::testing::internal::GetCapturedStderr();
    auto bodies = manager.bodies();
    // The hung request counts as received, so index 0 is "in progress". Neither dropped forward
    // was sent.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(bodies[1].find(R"("content":"waits 1")"), std::string::npos);
    EXPECT_NE(bodies[2].find(R"("content":"waits 2")"), std::string::npos);
}

TEST_F(ProcClientTest, ConcurrentCallersAreServedOneAtATime) {
    FakeProcManager manager(path);
    auto proc = connect();
    Finished finished;
    std::vector<std::thread> callers;
    // Four threads make ten calls each, 40 in all. i = 0 and i = 5 block, which gives 8 blocking
    // calls and 32 with a callback.
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                if (i % 5 == 0)
                    proc->log("sync", std::to_string(t), {});
                else
                    proc->log_async("async", std::to_string(t), {}, finished.callback());
            }
        });
    // After the join the blocking calls are done, so only the callbacks of the background ones are
    // left to wait for.
    for (auto& c : callers) c.join();
    ASSERT_TRUE(finished.wait_for(32));
    auto bodies = manager.bodies();
    ASSERT_EQ(bodies.size(), 40u);
    // The manager serves one connection at a time, so ids in arrival order prove no overlap.
    std::vector<int> ids;
    // The id is the last member, so the text after the last colon starts with it and stoi stops at
    // the closing brace: a body ending in "id":17} gives 17.
    for (auto& b : bodies) ids.push_back(std::stoi(b.substr(b.rfind(':') + 1)));
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int>(i) + 1);
    // Just the connect message: no forward failed or was dropped under this load.
    EXPECT_EQ(records.all().size(), 1u);
}

}  // namespace
