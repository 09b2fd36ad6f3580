/*
 * Runs the writer's loop on a simulated clock, so intervals pass without real waiting.
 * ScriptedInbox is handed to run_writer both as the message source and as the clock, and its time
 * moves only inside receive_until, either to the next scripted message or to the deadline the loop
 * asked for. Each of those calls also records the watched file's size, which lets a test tell what
 * had reached the file at a given moment. Once the script runs out, the inbox gives one timeout
 * and then reports itself closed, so that run_writer can return.
 */
#include "file_logger/writer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kavo::file_logger {
namespace {

using namespace std::chrono_literals;
using logtest::TempDir;
using SteadyTime = std::chrono::steady_clock::time_point;

// Delivers scripted messages at scripted times on a simulated monotonic clock,
// and notes the file's size each time the writer comes back for more.
class ScriptedInbox final : public WriterInbox, public Clock {
public:
    // `at` is an offset from start_. Steps must be in ascending order, because delivering one sets
    // the clock to its time outright.
    struct Step {
        std::chrono::milliseconds at;
        WriterMsg msg;
    };
    struct Visit {
        std::chrono::milliseconds at;
        std::uintmax_t file_size;
    };

    ScriptedInbox(std::deque<Step> steps, std::filesystem::path watched)
        : steps_(std::move(steps)), watched_(std::move(watched)) {}

    ReceiveStatus receive_until(SteadyTime deadline, WriterMsg& out) override {
        // Noted before the clock moves, so a visit shows the result of handling the previous
        // message or timeout.
        visits.push_back({elapsed(), size_of_watched()});
        // A message due exactly at the deadline is still delivered, not timed out.
        if (!steps_.empty() && start_ + steps_.front().at <= deadline) {
            now_ = start_ + steps_.front().at;
            out = std::move(steps_.front().msg);
            steps_.pop_front();
            return ReceiveStatus::Message;
        }
        // The one timeout after the last message gives the loop its chance for a timed flush;
        // closing straight away would hide whether that flush happens.
        if (steps_.empty() && timed_out_after_last_) return ReceiveStatus::Closed;
        if (steps_.empty()) timed_out_after_last_ = true;
        now_ = deadline;
        timeouts.push_back(elapsed());
        return ReceiveStatus::TimedOut;
    }
    // Nothing is handed out here, so every message goes through receive_until and leaves a visit.
    ReceiveStatus try_receive(WriterMsg&) override { return ReceiveStatus::Empty; }

    std::chrono::system_clock::time_point wall_now() override { return {}; }
    SteadyTime steady_now() override { return now_; }

    std::vector<Visit> visits;
    std::vector<std::chrono::milliseconds> timeouts;

private:
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
    }
    std::uintmax_t size_of_watched() const {
        std::error_code ec;
        const auto size = std::filesystem::file_size(watched_, ec);
        // A file that does not exist yet counts as empty. On error file_size returns the largest
        // uintmax_t, which std::max in the test would pick up.
        return ec ? 0 : size;
    }

    std::deque<Step> steps_;
    std::filesystem::path watched_;
    // Must stay declared before now_, which is initialised from it.
    SteadyTime start_{std::chrono::hours(1)};
    SteadyTime now_{start_};
    bool timed_out_after_last_ = false;
};

TEST(WriterLoop, FlushesOnlyAfterTheQueueHasBeenQuietForTheInterval) {
    TempDir dir;
    const std::string path = (dir.path() / "s/12-14.log").string();
    const std::string line = "123456789\n";  // 10 bytes; the 64-byte buffer writes through at the 7th

    std::deque<ScriptedInbox::Step> steps;
    for (int i = 0; i < 10; ++i) steps.push_back({i * 50ms, RecordMsg{path, line}});  // every 50 ms until 450 ms
    ScriptedInbox inbox(std::move(steps), path);

    WriterState state(WriterLimits{
        .buffer_size = 64, .max_open_files = 4, .max_file_size = 1 << 20, .max_rotated_files = 8, .fsync = false});
    std::vector<std::string> reports;
    run_writer(inbox, state, inbox, WriterOptions{100ms, false}, [&](std::string_view l) { reports.emplace_back(l); });

    // 450 ms of steady records produce no timed flush; the first comes 100 ms after the last record.
    ASSERT_FALSE(inbox.timeouts.empty());
    EXPECT_EQ(inbox.timeouts.front(), 550ms);

    // Up to the last record only the full buffer reached the file (six lines); after the quiet time, all ten.
    std::uintmax_t before_quiet = 0;
    std::uintmax_t after_quiet = 0;
    for (const auto& v : inbox.visits) {
        if (v.at <= 450ms) before_quiet = std::max(before_quiet, v.file_size);
        // The visit at 550 ms comes right after the timeout, so it sees the 40 bytes (lines seven
        // to ten) that were still buffered at 450 ms.
        if (v.at == 550ms) after_quiet = v.file_size;
    }
    EXPECT_EQ(before_quiet, 60u);
    EXPECT_EQ(after_quiet, 100u);
    EXPECT_TRUE(reports.empty());
}

TEST(WriterLoop, ReportsAFailedWriteAndCarriesOn) {
    TempDir dir;
    { std::ofstream(dir.path() / "blocker") << "file"; }
    // "blocker" is a regular file, so the directory "blocker/a" cannot be created and the write
    // fails with ENOTDIR.
    const std::string bad = (dir.path() / "blocker/a/12-14.log").string();
    const std::string good = (dir.path() / "ok/12-14.log").string();
    std::deque<ScriptedInbox::Step> steps;
    steps.push_back({0ms, RecordMsg{bad, "lost\n"}});
    steps.push_back({1ms, RecordMsg{good, "kept\n"}});
    ScriptedInbox inbox(std::move(steps), good);
    WriterState state(WriterLimits{
        .buffer_size = 64, .max_open_files = 4, .max_file_size = 1 << 20, .max_rotated_files = 8, .fsync = false});
    std::vector<std::string> reports;
    run_writer(inbox, state, inbox, WriterOptions{100ms, false}, [&](std::string_view l) { reports.emplace_back(l); });

    // Exactly one report: the good record after the failure adds none.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "kavo-logger: write failed: Not a directory (os error 20)\n");
    EXPECT_EQ(logtest::read_file(good), "kept\n");
}

}  // namespace
}  // namespace kavo::file_logger
