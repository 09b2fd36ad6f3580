#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "download_test_support.hpp"
#include "kavo_embedder_lib/download/child_process.hpp"

namespace download_test {
namespace {

using kavo_embedder_lib::download::ChildProcess;
using kavo_embedder_lib::download::ExitStatus;
using namespace std::chrono_literals;

// Poll a child to its end; gives up (and fails) after a generous deadline.
std::optional<ExitStatus> wait_for_exit(ChildProcess& child) {
    // The steady clock keeps the deadline right even if the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Three outcomes: an error, a successful poll without a status while the child still runs,
        // or the final status.
        auto state = child.try_wait();
        if (!state) {
            ADD_FAILURE() << state.error().message();
            return std::nullopt;
        }
        if (*state) return *state;
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "child did not exit";
    return std::nullopt;
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        bool success;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // A child ends either with a code or by a signal, so exactly one of the two is set. In the
    // last row the shell kills itself, $$ being its own pid.
    const Case cases[] = {
        {"exit 0", true, 0, std::nullopt},
        {"exit 22", false, 22, std::nullopt},
        {"kill -KILL $$", false, std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = ChildProcess::spawn_with_stderr_pipe("sh", {"-c", c.script});
        ASSERT_TRUE(child) << child.error().message();
        const auto status = wait_for_exit(*child);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->success(), c.success);
        EXPECT_EQ(status->code(), c.code);
        EXPECT_EQ(status->signal(), c.signal);
    }
}

TEST(ChildProcess, ArgumentsReachTheChildVerbatim) {
    // No shell between us and the child: quotes, spaces and $ stay as they are.
    const std::string tricky = "a b; echo $HOME 'q' \"d\" `id` | x";
    // After the script, sh takes the next argument as $0 and the one after it as $1, hence the
    // extra "sh". The output goes to stderr because that is the stream with a pipe.
    auto child = ChildProcess::spawn_with_stderr_pipe("sh", {"-c", "printf '%s' \"$1\" >&2", "sh", tricky});
    ASSERT_TRUE(child) << child.error().message();
    const auto err = child->take_stderr();
    std::string out;
    char buf[256];
    // Reads until the child closes its end, and only then waits for the exit; a child blocked on a
    // full pipe would never get there.
    for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ASSERT_TRUE(wait_for_exit(*child));
    EXPECT_EQ(out, tricky);
}

// A zombie counts as gone: it has ended and only waits to be reaped by its new parent.
bool process_is_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain some, so the last one is
    // searched for. The state letter follows two places later: in "42 (curl) Z" the parenthesis is
    // at index 8 and Z at 10.
    const auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

class ChildLifetimeTest : public FakeCurlTest {};

TEST_F(ChildLifetimeTest, CurlEndsWhenItsParentDies) {
    const std::string url = "https://models.test/slow/model.onnx";
    serve(url, std::string(1 << 20, 's'));
    const fs::path pidfile = dir() / "curl.pid";
    env_.set("FAKE_CURL_CHUNK", "1024");
    env_.set("FAKE_CURL_DELAY", "0.2");
    env_.set("FAKE_CURL_PIDFILE", pidfile.string());
    env_.set("FAKE_CURL_QUIET", "1");  // a broken stderr pipe alone must not be what ends it

    // A daemon stand-in that is in the middle of a slow download when it gets killed.
    auto helper = ChildProcess::spawn_with_stderr_pipe(KAVO_SLOW_DOWNLOAD_HELPER,
                                                       {url, (dir() / "helper/model.onnx").string()});
    ASSERT_TRUE(helper) << helper.error().message();

    pid_t curl_pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         curl_pid == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        std::ifstream in(pidfile);
        // The file may not exist yet or still be empty; a failed read resets the pid to 0 and the
        // loop tries again.
        if (!(in >> curl_pid)) curl_pid = 0;
    }
    // Must hold before any kill below, as kill with pid 0 would signal the test's own process
    // group.
    ASSERT_GT(curl_pid, 0) << "the helper never started curl";

    // SIGKILL cannot be caught, so the helper gets no chance to stop curl itself.
    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_for_exit(*helper));

    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !gone && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        gone = process_is_gone(curl_pid);
    // Keeps a failed run from leaving curl behind.
    if (!gone) ::kill(curl_pid, SIGKILL);
    EXPECT_TRUE(gone) << "curl outlived the process that started it";
}

}  // namespace
}  // namespace download_test
