#pragma once
// Child processes of the daemon, started without a shell.
//
// The child gets an argv vector and our environment; its standard input and
// output are ours, its standard error is a pipe read by the parent. No other
// descriptor of ours reaches it, and it receives SIGTERM when the thread that
// started it goes away (with the daemon, in practice), so a download never
// outlives the process that asked for it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "kavo_embedder_lib/download/unique_fd.hpp"

namespace kavo_embedder_lib::download {

// Resolve a program name the way execvp does: a name containing "/" is used as
// it is, anything else is searched in PATH (or "/bin:/usr/bin" when PATH is
// unset; an empty PATH entry is the current directory). Fails with the OS text
// of ENOENT, or of EACCES when a match exists but cannot be executed.
kavo::Result<std::string> find_program(const std::string& name);

// How a child ended, from its wait status.
class ExitStatus {
public:
    explicit ExitStatus(int wait_status) noexcept : raw_(wait_status) {}
    bool success() const noexcept;
    std::optional<int> code() const noexcept;    // exit code, when it exited
    std::optional<int> signal() const noexcept;  // signal number, when killed by one

private:
    int raw_;
};

class ChildProcess {
public:
    // Start `program` (resolved with find_program) with argv = program, args...
    // Errors carry the OS error text of whatever failed: the lookup, the pipe,
    // fork, or exec in the child.
    static kavo::Result<ChildProcess> spawn_with_stderr_pipe(const std::string& program,
                                                             const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running when its owner gives up on it is killed and reaped.
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }

    // The read end of the child's standard error; empty after the first call.
    UniqueFd take_stderr() noexcept;

    // Non-blocking: the exit status once the child has ended (and is reaped),
    // nothing while it runs, or the OS error of the check.
    kavo::Result<std::optional<ExitStatus>> try_wait();

    // Stop a child we gave up on: SIGTERM, then SIGKILL if it is still there
    // after `grace`. Returns once it is reaped, with how it ended.
    kavo::Result<ExitStatus> terminate(std::chrono::milliseconds grace);

private:
    ChildProcess(pid_t pid, UniqueFd stderr_read) noexcept;
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    bool reaped_ = true;
    UniqueFd stderr_read_;
};

}  // namespace kavo_embedder_lib::download
