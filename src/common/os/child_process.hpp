#pragma once
// Child processes, started without a shell.
//
// A child gets an argv vector and our environment, and every signal as a fresh
// process has it. Its standard error is a pipe that the parent reads; its
// standard input and output are ours, or /dev/null when asked. No other
// descriptor of ours reaches it, whoever opened it and however: a listening
// socket must never end up held by a child.
//
// The object owns the child until it is reaped: one that is dropped while
// still running is killed and reaped, so no child of ours is left a zombie or
// runs on unwatched.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/os/unique_fd.hpp"
#include "common/result.hpp"

namespace kavo::os {

// Resolve a program name the way execvp does: a name containing "/" is used as
// it is, anything else is searched in PATH (or "/bin:/usr/bin" when PATH is
// unset; an empty PATH entry is the current directory). Fails with ENOENT, or
// with EACCES when a match exists but cannot be executed.
Result<std::string, int> find_program(const std::string& name);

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

struct SpawnOptions {
    // Standard input from and standard output to /dev/null instead of ours.
    bool null_stdin_stdout = false;
    // The child leads a process group of its own, so that it and whatever it
    // starts can be signalled together (signal_group).
    bool own_process_group = false;
    // The child receives SIGTERM when the thread that started it goes away
    // (with the process, in practice), so it never outlives its parent.
    bool end_with_parent = false;
};

// Why a child was not started: the OS error of the program's lookup, of the
// pipe for its standard error (making_pipe), of fork, or of a step of the
// child up to and including exec.
struct SpawnError {
    bool making_pipe = false;
    int err = 0;
};

class ChildProcess {
public:
    // Start `program` (resolved with find_program) with argv = program, args...
    static Result<ChildProcess, SpawnError> spawn(const std::string& program, const std::vector<std::string>& args,
                                                  const SpawnOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running when its owner gives up on it is killed and reaped.
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }

    // The read end of the child's standard error, for a reader of its own;
    // empty after the first call.
    UniqueFd take_stderr() noexcept;

    // Non-blocking: the exit status once the child has ended (and is reaped),
    // nothing while it runs, or the OS error of the check.
    Result<std::optional<ExitStatus>> try_wait();

    // Stop a child we gave up on: SIGTERM, then SIGKILL if it is still there
    // after `grace`. Returns once it is reaped, with how it ended.
    Result<ExitStatus> terminate(std::chrono::milliseconds grace);

    // Waits until the child has ended or `deadline` has passed, whichever
    // comes first; true when it ended. Meanwhile its standard error is
    // appended to `errors`, up to `max_bytes` in all (the rest is read and
    // dropped). The process decides, not the pipe: a child of the child may
    // hold the pipe open long after. An ended child is left unreaped, so its
    // pid and its group's id cannot name another process until reap_within().
    bool wait_until_ended(std::chrono::steady_clock::time_point deadline, std::string& errors, std::size_t max_bytes);
    // Appends what the child's standard error holds now, as above, without
    // waiting for more.
    void read_stderr(std::string& errors, std::size_t max_bytes);

    // Sends `sig` to the child's process group (SpawnOptions::own_process_group);
    // nothing once the child is reaped, as its ids may then name others.
    void signal_group(int sig) noexcept;

    // Reaps a child that was sent SIGKILL, waiting at most `grace`: a process
    // stuck in an uninterruptible write dies only when the write returns.
    // Past the grace a thread of its own reaps it later, and the status is
    // not known.
    std::optional<ExitStatus> reap_within(std::chrono::milliseconds grace);

private:
    ChildProcess(pid_t pid, UniqueFd stderr_read) noexcept;
    void kill_and_reap() noexcept;
    bool has_ended() const noexcept;

    pid_t pid_ = -1;
    bool reaped_ = true;
    UniqueFd stderr_read_;
    bool stderr_nonblocking_ = false;
};

}  // namespace kavo::os
