#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/os/child_process.hpp"
#include "common/os_error.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using kavo::os::ChildProcess;
using kavo::os::ExitStatus;
using kavo::os::SpawnOptions;
using kavo_test::becomes_gone;
using kavo_test::process_is_gone;
using kavo_test::wait_for_exit;
using namespace std::chrono_literals;

ChildProcess spawn_sh(const std::string& script, const SpawnOptions& options = {}) {
    auto child = ChildProcess::spawn("sh", {"-c", script}, options);
    if (!child) throw std::runtime_error("spawn: " + kavo::os_error_text(child.error().err));
    return std::move(*child);
}

// Everything the child wrote to its standard error, to the end of the stream.
std::string read_all_stderr(ChildProcess& child) {
    const auto err = child.take_stderr();
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        bool success;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"exit 0", true, 0, std::nullopt},
        {"exit 22", false, 22, std::nullopt},
        {"kill -KILL $$", false, std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = spawn_sh(c.script);
        const auto status = wait_for_exit(child);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->success(), c.success);
        EXPECT_EQ(status->code(), c.code);
        EXPECT_EQ(status->signal(), c.signal);
    }
}

TEST(ChildProcess, ArgumentsReachTheChildVerbatim) {
    // No shell between us and the child: quotes, spaces and $ stay as they are.
    const std::string tricky = "a b; echo $HOME 'q' \"d\" `id` | x";
    auto child = ChildProcess::spawn("sh", {"-c", "printf '%s' \"$1\" >&2", "sh", tricky});
    ASSERT_TRUE(child) << kavo::os_error_text(child.error().err);
    EXPECT_EQ(read_all_stderr(*child), tricky);
    ASSERT_TRUE(wait_for_exit(*child));
}

TEST(ChildProcess, FailureToStartCarriesTheOsError) {
    kavo_test::TempDir dir;
    kavo_test::write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod(dir.file("not-executable").c_str(), 0644);
    kavo_test::write_file(dir.path() / "no-interpreter", "exit 0\n");
    ::chmod(dir.file("no-interpreter").c_str(), 0755);
    struct Case {
        std::string program;
        int err;
    };
    const Case cases[] = {
        {"", ENOENT},
        {"kavo-no-such-program-on-path", ENOENT},  // the PATH lookup
        {dir.file("missing"), ENOENT},             // exec in the child
        {dir.file("no-interpreter"), ENOEXEC},     // no shell is tried instead
        {dir.file("not-executable"), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto child = ChildProcess::spawn(c.program, {});
        ASSERT_FALSE(child);
        EXPECT_FALSE(child.error().making_pipe);
        EXPECT_EQ(child.error().err, c.err) << kavo::os_error_text(child.error().err);
    }
}

TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild) {
    // Opened without close-on-exec, as a library might.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    // What the shell's own descriptors are, read by its subshells: a
    // redirection on the command would change them for the command's time.
    const std::string fd_path = "/proc/$$/fd/";
    auto child = spawn_sh("in=$(readlink " + fd_path + "0); out=$(readlink " + fd_path + "1); echo \"$in $out\" >&2; " +
                              "test ! -e " + fd_path + std::to_string(inherited) + " || echo inherited >&2",
                          {.null_stdin_stdout = true});
    const std::string seen = read_all_stderr(child);
    ::close(inherited);
    EXPECT_EQ(seen, "/dev/null /dev/null\n");
    const auto status = wait_for_exit(child);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(ChildProcessTerminate, SigtermFirstSigkillWhenIgnored) {
    // A child that has said (on its standard error) that it is ready, so the
    // SIGTERM meets whatever disposition the script set up.
    const auto start_ready = [](const std::string& script) {
        auto child = spawn_sh(script);
        const auto err = child.take_stderr();
        char c = 0;
        EXPECT_EQ(::read(err.get(), &c, 1), 1);
        return child;
    };
    {
        SCOPED_TRACE("obeys SIGTERM");
        // The grace is generous: an obedient child ends on SIGTERM long before it.
        auto child = start_ready("echo ready >&2; exec sleep 600");
        const auto status = child.terminate(600s);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(status->signal(), SIGTERM);
    }
    {
        SCOPED_TRACE("ignores SIGTERM");
        // An ignored signal stays ignored across exec, so sleep ignores it too.
        auto child = start_ready("trap '' TERM; echo ready >&2; exec sleep 600");
        const auto status = child.terminate(100ms);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(status->signal(), SIGKILL);
    }
}

// The way the graph saver is run: a group of its own, its errors collected,
// the group killed once the wait is over, and the child reaped.
TEST(ChildProcessWait, TheLimitEndsTheWaitAndTheGroupIsKilledAndReaped) {
    // A grandchild in the same group, and the child itself, both hang.
    auto hung = spawn_sh("sleep 600 & echo $! >&2; exec sleep 600", {.own_process_group = true});
    std::string errors;
    // First the grandchild's pid; every wait ends by its limit meanwhile.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         errors.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;)
        ASSERT_FALSE(hung.wait_until_ended(std::chrono::steady_clock::now() + 50ms, errors, 4096));
    ASSERT_NE(errors.find('\n'), std::string::npos);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(hung.wait_until_ended(started + 300ms, errors, 4096));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    const pid_t grandchild = std::stoi(errors);
    hung.signal_group(SIGKILL);
    const auto status = hung.reap_within(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_TRUE(process_is_gone(hung.pid()));
    EXPECT_TRUE(becomes_gone(grandchild)) << "the grandchild outlived its group's kill";
}

TEST(ChildProcessWait, TheProcessEndsTheWaitNotThePipeAndErrorsAreCapped) {
    // The background sleep holds the error pipe open long after the child
    // has exited; 5000 bytes of errors come before the exit.
    auto child = spawn_sh("sleep 600 & head -c 5000 /dev/zero | tr '\\0' e >&2; exit 3", {.own_process_group = true});
    std::string errors;
    ASSERT_TRUE(child.wait_until_ended(std::chrono::steady_clock::now() + 60s, errors, 100));
    child.signal_group(SIGKILL);
    const auto status = child.reap_within(5s);
    child.read_stderr(errors, 100);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 3);
    EXPECT_EQ(errors, std::string(100, 'e'));
}

}  // namespace
