/*
 * Drives the Logger from record() through its queue and writer thread to the day files, and checks
 * the content and the drop counters. Fixture supplies a scratch directory and a TestClock, whose
 * wall time selects the day file and whose gate can hold the writer back so that the queue fills
 * in a controlled way. Most tests shut the logger down before reading files, because shutdown
 * drains the queue and flushes. A closed gate has to be opened before that, or the writer could
 * not drain anything.
 */
#include "file_logger/logger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace kavo::file_logger {
namespace {

using logtest::DEC14;
using logtest::read_file;
using logtest::TempDir;
using logtest::TestClock;

LoggerConfig small_config(const std::filesystem::path& dir) {
    LoggerConfig c;
    c.log_dir = dir;
    // Off by default so that tests which write many records are not throttled; the rate limiter
    // test turns it on.
    c.rate_limit_enabled = false;
    c.queue_capacity = 64;
    c.flush_interval_ms = 60'000;  // tests see the files after shutdown, which drains and flushes
    c.buffer_size = 4096;
    c.max_open_files = 8;
    c.max_file_size = 1 << 20;
    c.max_rotated_files = 2;
    return c;
}

// The report callback keeps a pointer to this object, so a Fixture must outlive its logger and
// must not be moved. The tests declare it before the logger, which makes the logger go first.
struct Fixture {
    TempDir dir;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(DEC14);
    std::vector<std::string> reports;

    // With the default Block policy a record waits for room in a full queue; tests that want
    // refusals pass Drop.
    std::shared_ptr<Logger> make(LoggerConfig config, OverflowPolicy policy = OverflowPolicy::Block) {
        auto logger = Logger::with_overflow(
            std::move(config), policy, LoggerOptions{clock, [this](std::string_view l) { reports.emplace_back(l); }});
        EXPECT_TRUE(logger.has_value());
        return *logger;
    }
    // The fixed file name fits the clock's starting day, so this helper finds nothing written
    // after a test moves the clock to another date.
    std::string day_file(const std::string& rel) const { return read_file(dir.path() / rel / "12-14.log"); }
};

TEST(Logger, MessageOfExactly2048BytesIsWrittenAnd2049IsDroppedAsTooLarge) {
    Fixture f;
    auto logger = f.make(small_config(f.dir.path()));
    // The limit is inclusive: 2048 bytes pass and 2049 are refused as a whole, not cut short.
    const std::string limit(2048, 'a');
    EXPECT_TRUE(logger->record("s", 1, 30, {}, limit).has_value());
    const auto refused = logger->record("s", 2, 30, {}, std::string(2049, 'b'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<MessageTooLarge>());
    ASSERT_TRUE(logger->shutdown().has_value());

    EXPECT_EQ(f.day_file("s"), "1\t0\t30\t-\t" + limit + "\n");
    const DropCounts d = logger->dropped();
    EXPECT_EQ(d.too_large, 1u);
    // A refused record goes into exactly one counter, so the others have to stay at zero.
    EXPECT_EQ(d.other + d.full_low + d.full_info + d.rate_limited, 0u);
}

TEST(Logger, SourcesMapToDirectoriesAndBadOnesAreCountedUnderOther) {
    Fixture f;
    auto logger = f.make(small_config(f.dir.path()));
    EXPECT_TRUE(logger->record("alpha", 5, 10, {}, "one").has_value());
    EXPECT_TRUE(logger->record("alpha.beta", 6, 30, {}, "two").has_value());
    EXPECT_TRUE(logger->record("alpha.beta.gamma", 7, 254, {}, "x\r\ny\nz\tw").has_value());
    const std::vector<std::string> bad = {"a.b.c.d", "a..b", ".a", "a.", "a/b", "..\\x", "../../etc", ""};
    // The refusal comes back from record() itself, so the caller learns of a bad source at once
    // and not through the writer.
    for (const std::string& src : bad) EXPECT_FALSE(logger->record(src, 8, 30, {}, "no").has_value()) << src;
    ASSERT_TRUE(logger->shutdown().has_value());

    EXPECT_EQ(f.day_file("alpha"), "5\t0\t10\t-\tone\n");
    EXPECT_EQ(f.day_file("alpha/beta"), "6\t0\t30\t-\ttwo\n");
    EXPECT_EQ(f.day_file("alpha/beta/gamma"), "7\t0\t254\t-\tx[BR]y[BR]z w\n");
    EXPECT_EQ(logger->dropped().other, bad.size());
    // Nothing was created for the refused sources, and nothing outside the log directory.
    std::size_t entries = 0;
    // The walk visits directories as well as files, which is why both are part of the expected
    // count.
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 6u);  // alpha, beta, gamma and their three day files
    EXPECT_FALSE(std::filesystem::exists(f.dir.path().parent_path() / "etc"));
}

TEST(Logger, DayFileFollowsTheUtcDateAtRecordTime) {
    Fixture f;
    auto logger = f.make(small_config(f.dir.path()));
    EXPECT_TRUE(logger->record("s", 1, 30, {}, "dec14").has_value());
    // Moves the clock on by one day, 86400 seconds, while the writer may not have handled the
    // first record yet. If the date were taken at write time, "dec14" could end up in the 12-15
    // file.
    f.clock->set_wall(DEC14 + 86400);
    EXPECT_TRUE(logger->record("s", 2, 30, {}, "dec15").has_value());
    ASSERT_TRUE(logger->shutdown().has_value());
    EXPECT_EQ(read_file(f.dir.path() / "s/12-14.log"), "1\t0\t30\t-\tdec14\n");
    EXPECT_EQ(read_file(f.dir.path() / "s/12-15.log"), "2\t0\t30\t-\tdec15\n");
}

TEST(Logger, ShutdownDrainsEveryQueuedRecordAndASecondShutdownFails) {
    Fixture f;
    LoggerConfig config = small_config(f.dir.path());
    // Must be at least 500: with the gate closed and the Block policy, a smaller queue would fill
    // up and record() would wait forever.
    config.queue_capacity = 1000;
    f.clock->close_gate();  // the writer takes nothing until everything is queued
    auto logger = f.make(config);
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(
            logger->record("drain", static_cast<std::uint32_t>(i), 30, {}, "r" + std::to_string(i)).has_value());
        // The whole file is compared with this text, so the test covers the order of the records
        // as well as their number.
        expected += std::to_string(i) + "\t0\t30\t-\tr" + std::to_string(i) + "\n";
    }
    f.clock->open_gate();
    ASSERT_TRUE(logger->shutdown().has_value());
    EXPECT_EQ(f.day_file("drain"), expected);

    // Only the first shutdown succeeds; a repeated call returns an error instead of waiting or
    // doing the work again.
    const auto second = logger->shutdown();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is<AlreadyShutdown>());
    EXPECT_EQ(second.error().debug(), "AlreadyShutdown");

    // Records after shutdown are dropped and counted under other.
    EXPECT_FALSE(logger->record("drain", 1, 30, {}, "late").has_value());
    EXPECT_EQ(logger->dropped().other, 1u);
}

TEST(Logger, FullQueueWithDropPolicyCountsByLevelCode) {
    Fixture f;
    LoggerConfig config = small_config(f.dir.path());
    // Records "a" and "b" fill the queue. The gate is closed before the logger is made, since a
    // writer that had already taken one record would leave room for a third.
    config.queue_capacity = 2;
    f.clock->close_gate();  // holds the writer before it takes its first message
    auto logger = f.make(config, OverflowPolicy::Drop);

    EXPECT_TRUE(logger->record("q", 1, 30, {}, "a").has_value());
    EXPECT_TRUE(logger->record("q", 2, 30, {}, "b").has_value());
    // The four refusals differ in level code: 0 is counted under full_low, 10 under full_info, and
    // both 30 and 254 under other, which gives the 1, 1 and 2 below.
    EXPECT_FALSE(logger->record("q", 3, 0, {}, "low").has_value());
    EXPECT_FALSE(logger->record("q", 4, 10, {}, "info").has_value());
    EXPECT_FALSE(logger->record("q", 5, 30, {}, "warn").has_value());
    EXPECT_FALSE(logger->record("q", 6, 254, {}, "error").has_value());

    f.clock->open_gate();
    ASSERT_TRUE(logger->shutdown().has_value());
    const DropCounts d = logger->dropped();
    EXPECT_EQ(d.full_low, 1u);
    EXPECT_EQ(d.full_info, 1u);
    EXPECT_EQ(d.other, 2u);
    // The Drop policy discards the newcomers; what was already queued is still written.
    EXPECT_EQ(f.day_file("q"), "1\t0\t30\t-\ta\n2\t0\t30\t-\tb\n");
}

TEST(Logger, RateLimiterRefusalsAreCountedAndNeverQueued) {
    Fixture f;
    LoggerConfig config = small_config(f.dir.path());
    config.rate_limit_enabled = true;
    // With a rate of zero no allowance comes back over time, so the burst of 3 is all the source
    // gets. Three of the ten records pass and 7 are refused, however slowly the loop runs.
    config.rate_limit_per_sec = 0;
    config.rate_limit_burst = 3;
    auto logger = f.make(config);
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += logger->record("rl", 1, 30, {}, "m").has_value() ? 1 : 0;
    // A rate-limited source does not hold back another one.
    EXPECT_TRUE(logger->record("other", 1, 30, {}, "m").has_value());
    ASSERT_TRUE(logger->shutdown().has_value());
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(logger->dropped().rate_limited, 7u);
}

TEST(Logger, QuietQueueIsFlushedWithoutShutdown) {
    Fixture f;
    LoggerConfig config = small_config(f.dir.path());
    // A short interval, so that the writer flushes on its own; the 60 seconds of small_config
    // would outlast the wait below.
    config.flush_interval_ms = 1;
    auto logger = f.make(config);
    ASSERT_TRUE(logger->record("quiet", 9, 30, {}, "soon on disk").has_value());
    // Bounded wait for the writer's timed flush (no assertion on how fast it comes).
    const std::filesystem::path file = f.dir.path() / "quiet/12-14.log";
    std::string content;
    // Waits up to about 10 seconds, 1000 rounds of 10 ms, and stops as soon as the file has
    // content. The logger is still running while the file is read.
    for (int i = 0; i < 1000 && content.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        content = read_file(file);
    }
    EXPECT_EQ(content, "9\t0\t30\t-\tsoon on disk\n");
}

TEST(Logger, ManyProducersLoseNothingWithTheBlockPolicy) {
    Fixture f;
    LoggerConfig config = small_config(f.dir.path());
    // Sixteen places for 8000 records make it likely that producers meet a full queue and have to
    // wait.
    config.queue_capacity = 16;
    auto logger = f.make(config, OverflowPolicy::Block);
    constexpr int THREADS = 4;
    constexpr int EACH = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index t is captured by value because the loop changes it while threads start. The
        // logger is captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) (void)logger->record("p" + std::to_string(t), 1, 30, {}, "m");
        });
    }
    // The producers must be finished before shutdown, as later records would be refused and
    // counted under other.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(logger->shutdown().has_value());
    for (int t = 0; t < THREADS; ++t) {
        // Each thread writes to its own source and so to its own file, where one line per record
        // should give 2000 line ends.
        const std::string content = f.day_file("p" + std::to_string(t));
        EXPECT_EQ(static_cast<int>(std::count(content.begin(), content.end(), '\n')), EACH);
    }
    const DropCounts d = logger->dropped();
    // Zero here shows that a full queue made producers wait instead of dropping their records.
    EXPECT_EQ(d.other + d.full_low + d.full_info, 0u);
}

}  // namespace
}  // namespace kavo::file_logger
