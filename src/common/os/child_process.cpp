#include "common/os/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/os_error.hpp"

namespace kavo::os {
namespace {

constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

// What the forked child needs, all of it made before fork.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    int stderr_write;
    int exec_status_fd;
    pid_t parent;
    SpawnOptions options;
};

// ---- everything from here to exec_child runs in the forked child ----------
// Only async-signal-safe calls: the parent is multi-threaded, so any lock
// another thread held at fork time (malloc, stdio, ours) stays held forever.

[[noreturn]] void report_exec_failure(int exec_status_fd, int err) noexcept {
    // The parent reads exactly one int; a pipe write this small is atomic.
    while (::write(exec_status_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Mark every descriptor above standard error close-on-exec.
void close_other_descriptors_on_exec() noexcept {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit lim {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < top)
        top = lim.rlim_cur;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Opens /dev/null as descriptor `target`; the errno on failure.
int null_device_as(int target, int flags) noexcept {
    const int fd = ::open("/dev/null", flags);
    if (fd < 0) return errno;
    if (fd == target) return 0;
    const int err = ::dup2(fd, target) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

[[noreturn]] void exec_child(const ChildSetup& s) noexcept {
    const int status_fd = s.exec_status_fd;
    // Handlers do not survive exec, but ignored signals would (we ignore
    // SIGPIPE): every signal goes back to its default, so that SIGPIPE stops
    // a writer as usual and SIGTERM ends the child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    // (The C library refuses the two signals it keeps for itself; harmless.)
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

    if (s.options.end_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_exec_failure(status_fd, errno);
        // The parent may have died before the line above; then nobody will send it.
        if (::getppid() != s.parent) ::_exit(127);
    }
    if (s.options.own_process_group && ::setpgid(0, 0) != 0) report_exec_failure(status_fd, errno);

    if (s.stderr_write == STDERR_FILENO) {
        const int flags = ::fcntl(s.stderr_write, F_GETFD);
        if (flags < 0 || ::fcntl(s.stderr_write, F_SETFD, flags & ~FD_CLOEXEC) < 0)
            report_exec_failure(status_fd, errno);
    } else if (::dup2(s.stderr_write, STDERR_FILENO) < 0) {  // dup2 clears close-on-exec
        report_exec_failure(status_fd, errno);
    }
    if (s.options.null_stdin_stdout) {
        if (const int err = null_device_as(STDIN_FILENO, O_RDONLY)) report_exec_failure(status_fd, err);
        if (const int err = null_device_as(STDOUT_FILENO, O_WRONLY)) report_exec_failure(status_fd, err);
    }
    close_other_descriptors_on_exec();

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(s.path, s.argv, s.envp);
    report_exec_failure(status_fd, errno);
}

// ---- back in the parent ----------------------------------------------------

Result<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void reap_blocking(pid_t pid) noexcept {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<std::string, int> find_program(const std::string& name) {
    if (name.empty()) return std::unexpected(ENOENT);
    if (name.find('/') != std::string::npos) return name;

    const char* env_path = std::getenv("PATH");
    const std::string_view search = env_path ? std::string_view(env_path) : DEFAULT_PATH;
    bool found_unusable = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = search.find(':', start);
        const std::string_view dir =
            search.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            found_unusable = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::unexpected(found_unusable ? EACCES : ENOENT);
}

bool ExitStatus::success() const noexcept { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

Result<ChildProcess, SpawnError> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                     const SpawnOptions& options) {
    const auto failed = [](bool making_pipe, int err) { return std::unexpected(SpawnError{making_pipe, err}); };
    auto path = find_program(program);
    if (!path) return failed(false, path.error());

    // Everything the child needs is built before fork: it may not allocate.
    std::vector<std::string> arg_store;
    arg_store.reserve(args.size() + 1);
    arg_store.push_back(program);
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(arg_store.size() + 1);
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto err_pipe = make_pipe();
    if (!err_pipe) return failed(true, err_pipe.error());
    auto exec_pipe = make_pipe();
    if (!exec_pipe) return failed(true, exec_pipe.error());
    auto& [stderr_read, stderr_write] = *err_pipe;
    auto& [exec_status_read, exec_status_write] = *exec_pipe;
    const ChildSetup setup{.path = path->c_str(),
                           .argv = argv.data(),
                           .envp = environ,
                           .stderr_write = stderr_write.get(),
                           .exec_status_fd = exec_status_write.get(),
                           .parent = ::getpid(),
                           .options = options};

    // With every signal blocked, no handler of ours can run in the child
    // between fork and exec; the child clears the mask just before exec.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(setup);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return failed(false, fork_errno);

    stderr_write.reset();
    exec_status_write.reset();

    // End of stream means exec succeeded (the pipe closed with it); an int
    // means the child failed before or at exec and has exited.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(exec_status_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        reap_blocking(pid);
        return failed(false, n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO);
    }
    return ChildProcess(pid, std::move(stderr_read));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd stderr_read) noexcept
    : pid_(pid), reaped_(false), stderr_read_(std::move(stderr_read)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stderr_read_(std::move(other.stderr_read_)),
      stderr_nonblocking_(other.stderr_nonblocking_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        stderr_read_ = std::move(other.stderr_read_);
        stderr_nonblocking_ = other.stderr_nonblocking_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap_blocking(pid_);
    reaped_ = true;
}

UniqueFd ChildProcess::take_stderr() noexcept { return std::move(stderr_read_); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (reaped_) return fail(os_error_text(ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        const int e = errno;
        if (e == ECHILD) reaped_ = true;  // nothing left to reap or kill
        return fail(os_error_text(e));
    }
    if (r == 0) return std::optional<ExitStatus>{};
    reaped_ = true;
    return std::optional<ExitStatus>{ExitStatus(status)};
}

Result<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (reaped_) return fail(os_error_text(ECHILD));
    // The child may have ended on its own already: then the signal changes
    // nothing and the first check below reaps it.
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        auto state = try_wait();
        if (!state) return fail(std::move(state.error()));
        if (*state) return **state;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;  // reaped, or (on error) nothing left that we could reap
    if (r < 0) return fail(os_error_text(errno));
    return ExitStatus(status);
}

// A zombie has ended too: waitid without WNOWAIT would reap it.
bool ChildProcess::has_ended() const noexcept {
    if (reaped_) return true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR) return true;  // not our child any more: nothing to wait for
    return info.si_pid == pid_;
}

void ChildProcess::read_stderr(std::string& errors, std::size_t max_bytes) {
    if (!stderr_read_) return;
    if (!stderr_nonblocking_) {
        const int flags = ::fcntl(stderr_read_.get(), F_GETFL);
        ::fcntl(stderr_read_.get(), F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
        stderr_nonblocking_ = true;
    }
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(stderr_read_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // EAGAIN: nothing more for now
        if (n == 0) {
            stderr_read_.reset();  // at its end: nothing to wait on any more
            return;
        }
        if (errors.size() < max_bytes)
            errors.append(buf, std::min(static_cast<std::size_t>(n), max_bytes - errors.size()));
    }
}

bool ChildProcess::wait_until_ended(std::chrono::steady_clock::time_point deadline, std::string& errors,
                                    std::size_t max_bytes) {
    for (;;) {
        read_stderr(errors, max_bytes);
        if (has_ended()) return true;
        // Rounded up: the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 50));
        if (stderr_read_) {
            pollfd p{stderr_read_.get(), POLLIN, 0};
            ::poll(&p, 1, wait_ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        }
    }
}

void ChildProcess::signal_group(int sig) noexcept {
    if (!reaped_ && pid_ > 0) ::killpg(pid_, sig);
}

std::optional<ExitStatus> ChildProcess::reap_within(std::chrono::milliseconds grace) {
    if (reaped_) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            return ExitStatus(status);
        }
        if (got < 0 && errno != EINTR) {
            reaped_ = true;  // nothing left that we could reap
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= until) {
            try {
                std::thread([pid = pid_] { reap_blocking(pid); }).detach();
                reaped_ = true;
            } catch (const std::system_error&) {
                // Without a thread the destructor reaps it, waiting as long as it takes.
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kavo::os
