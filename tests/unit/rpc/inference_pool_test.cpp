#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo_embedderd/rpc/inference_pool.hpp"

namespace {

using kavo_embedderd::cpus_of_quota;
using kavo_embedderd::GroupJob;
using kavo_embedderd::GroupPolicy;
using kavo_embedderd::InferencePool;

// What ran, group by group: the ids of each group in the order run_group saw them.
struct Runs {
    std::mutex mu;
    std::vector<std::vector<int>> groups;

    std::size_t count() {
        std::lock_guard lock(mu);
        return groups.size();
    }
    bool wait_for(std::size_t n) {
        for (int i = 0; i < 2000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return count() >= n;
    }
};

class TestJob final : public GroupJob {
public:
    TestJob(Runs& runs, const void* key, int id, std::size_t weight = 1) : runs_(runs), key_(key), id_(id), weight_(weight) {}
    const void* group_key() const override { return key_; }
    std::size_t group_weight() const override { return weight_; }
    void run_group(std::span<const std::unique_ptr<GroupJob>> group) override {
        std::vector<int> ids;
        for (const auto& j : group) ids.push_back(static_cast<TestJob&>(*j).id_);
        std::lock_guard lock(runs_.mu);
        runs_.groups.push_back(std::move(ids));
    }

private:
    Runs& runs_;
    const void* key_;
    int id_;
    std::size_t weight_;
};

bool submit(InferencePool& pool, Runs& runs, const void* key, int id, std::size_t weight = 1) {
    std::unique_ptr<GroupJob> job = std::make_unique<TestJob>(runs, key, id, weight);
    return pool.try_submit(job);
}

TEST(CpuQuota, ReadsCgroupCpuMaxRoundingUp) {
    struct Case {
        const char* line;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},     // no quota
        {"200000 100000\n", 2u},            // two whole CPUs
        {"150000 100000", 2u},              // one and a half: the second is partly ours
        {"50000 100000\n", 1u},             // never below one
        {"0 100000", std::nullopt},         // nonsense
        {"abc 100000", std::nullopt},
        {"100000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(cpus_of_quota(c.line), c.cpus);
    }
}

TEST(InferencePool, RefusesBeyondItsQueueAndRunsWhatItTook) {
    InferencePool pool(1, 2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    std::promise<void> started;

    InferencePool::Job blocker = [&, gate] {
        started.set_value();
        gate.wait();
        ++ran;
    };
    ASSERT_TRUE(pool.try_submit(blocker));
    started.get_future().wait();  // the only thread is busy from here on

    InferencePool::Job a = [&] { ++ran; };
    InferencePool::Job b = [&] { ++ran; };
    InferencePool::Job c = [&] { ++ran; };
    EXPECT_TRUE(pool.try_submit(a));
    EXPECT_TRUE(pool.try_submit(b));
    EXPECT_FALSE(pool.try_submit(c));
    EXPECT_TRUE(static_cast<bool>(c)) << "a refused job stays with the caller";
    EXPECT_EQ(pool.waiting(), 2u);

    release.set_value();
    for (int i = 0; i < 1000 && ran.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran.load(), 3);
}

TEST(InferencePool, QueuedJobsOfOneKeyRunAsOneGroupInQueueOrderWithinTheBudget) {
    InferencePool pool(1, 16, GroupPolicy{.max_weight = 5});
    Runs runs;
    const int a = 0, b = 0;  // two keys
    std::promise<void> release;
    std::promise<void> started;
    InferencePool::Job blocker = [&, gate = release.get_future().share()] {
        started.set_value();
        gate.wait();
    };
    ASSERT_TRUE(pool.try_submit(blocker));
    started.get_future().wait();  // everything below queues behind it

    ASSERT_TRUE(submit(pool, runs, &a, 1));
    ASSERT_TRUE(submit(pool, runs, &b, 2));
    ASSERT_TRUE(submit(pool, runs, &a, 3, 2));
    ASSERT_TRUE(submit(pool, runs, &a, 4, 3));  // would take the group to 6: waits for the next one
    ASSERT_TRUE(submit(pool, runs, &a, 5));
    ASSERT_TRUE(submit(pool, runs, &a, 6, 9));  // heavier than the budget: alone
    release.set_value();

    ASSERT_TRUE(runs.wait_for(4));
    std::lock_guard lock(runs.mu);
    const std::vector<std::vector<int>> expected = {{1, 3}, {2}, {4, 5}, {6}};
    EXPECT_EQ(runs.groups, expected);
}

TEST(InferencePool, AThreadTakesOtherWorkWhileAnotherRunsTheKeyAndLateMembersJoinWithinTheWindow) {
    // A window far longer than the test: a group that waited it out would fail it.
    InferencePool pool(2, 16, GroupPolicy{.max_weight = 100, .gather_window = std::chrono::minutes(10)});
    Runs runs;
    const int key = 0;
    std::promise<void> release;
    std::promise<void> started;

    // A caller alone never waits for company: its key had no group before.
    ASSERT_TRUE(submit(pool, runs, &key, 1));
    ASSERT_TRUE(runs.wait_for(1));

    // While one thread is held on a plain job, two group jobs queue, then run together.
    InferencePool::Job blocker = [&, gate = release.get_future().share()] {
        started.set_value();
        gate.wait();
    };
    ASSERT_TRUE(pool.try_submit(blocker));
    started.get_future().wait();
    std::atomic<bool> plain_ran{false};
    InferencePool::Job plain = [&] { plain_ran = true; };
    ASSERT_TRUE(submit(pool, runs, &key, 2));
    ASSERT_TRUE(pool.try_submit(plain));
    ASSERT_TRUE(runs.wait_for(2));
    for (int i = 0; i < 2000 && !plain_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(plain_ran);

    // The key's last group had one member; build one of three behind the blocker's thread.
    release.set_value();
    {
        std::lock_guard lock(runs.mu);
        runs.groups.clear();
    }
    std::promise<void> release2;
    std::promise<void> started2;
    std::shared_future<void> gate2 = release2.get_future().share();
    InferencePool::Job blocker2 = [&, gate = gate2] {
        started2.set_value();
        gate.wait();
    };
    InferencePool::Job blocker3 = [gate = gate2] { gate.wait(); };
    ASSERT_TRUE(pool.try_submit(blocker2));
    ASSERT_TRUE(pool.try_submit(blocker3));
    started2.get_future().wait();
    for (int i = 0; i < 2000 && pool.running() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(submit(pool, runs, &key, 3));
    ASSERT_TRUE(submit(pool, runs, &key, 4));
    ASSERT_TRUE(submit(pool, runs, &key, 5));
    release2.set_value();
    ASSERT_TRUE(runs.wait_for(1));

    // Now the last group had three: one caller alone waits for two more, which
    // come later and join it instead of running on their own.
    {
        std::lock_guard lock(runs.mu);
        runs.groups.clear();
    }
    ASSERT_TRUE(submit(pool, runs, &key, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(submit(pool, runs, &key, 7));
    ASSERT_TRUE(submit(pool, runs, &key, 8));
    ASSERT_TRUE(runs.wait_for(1));
    std::lock_guard lock(runs.mu);
    const std::vector<std::vector<int>> expected = {{6, 7, 8}};
    EXPECT_EQ(runs.groups, expected);
}

}  // namespace
