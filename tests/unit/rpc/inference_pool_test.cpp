#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kavo_embedderd/rpc/inference_pool.hpp"

namespace {

using kavo_embedderd::cpus_of_quota;
using kavo_embedderd::InferencePool;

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

}  // namespace
