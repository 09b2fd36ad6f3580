#include "kavo_embedder_lib/download/child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "common/os_error.hpp"

namespace kavo_embedder_lib::download {
namespace {

constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// ---- everything from here to exec_child runs in the forked child ----------
// Only async-signal-safe calls: the parent is multi-threaded, so any lock
// another thread held at fork time (malloc, stdio, ours) stays held forever.

[[noreturn]] void report_exec_failure(int exec_status_fd, int err) noexcept {
    // The parent reads exactly one int; a pipe write this small is atomic.
    while (::write(exec_status_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Mark every descriptor above standard error close-on-exec, whoever opened it
// and however: a listening socket must never end up held by a download.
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

[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int stderr_write,
                             int exec_status_fd, pid_t parent) noexcept {
    // Handlers do not survive exec, but ignored signals would: SIGPIPE must
    // stop a writer as usual and SIGTERM must end the child on parent death.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTERM, &dfl, nullptr);
    ::sigaction(SIGPIPE, &dfl, nullptr);

    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_exec_failure(exec_status_fd, errno);
    // The parent may have died before the line above; then nobody will send it.
    if (::getppid() != parent) ::_exit(127);

    if (stderr_write == STDERR_FILENO) {
        const int flags = ::fcntl(stderr_write, F_GETFD);
        if (flags < 0 || ::fcntl(stderr_write, F_SETFD, flags & ~FD_CLOEXEC) < 0)
            report_exec_failure(exec_status_fd, errno);
    } else if (::dup2(stderr_write, STDERR_FILENO) < 0) {  // dup2 clears close-on-exec
        report_exec_failure(exec_status_fd, errno);
    }
    close_other_descriptors_on_exec();

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(path, argv, envp);
    report_exec_failure(exec_status_fd, errno);
}

// ---- back in the parent ----------------------------------------------------

kavo::Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kavo::fail(kavo::os_error_text(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void reap_blocking(pid_t pid) noexcept {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

kavo::Result<std::string> find_program(const std::string& name) {
    if (name.empty()) return kavo::fail(kavo::os_error_text(ENOENT));
    if (name.find('/') != std::string::npos) return name;

    const char* env_path = std::getenv("PATH");
    const std::string_view search = env_path ? std::string_view(env_path) : kDefaultPath;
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
    return kavo::fail(kavo::os_error_text(found_unusable ? EACCES : ENOENT));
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

kavo::Result<ChildProcess> ChildProcess::spawn_with_stderr_pipe(const std::string& program,
                                                                const std::vector<std::string>& args) {
    auto path = find_program(program);
    if (!path) return kavo::fail(std::move(path.error()));

    // Everything the child needs is built before fork: it may not allocate.
    std::vector<std::string> arg_store;
    arg_store.reserve(args.size() + 1);
    arg_store.push_back(program);
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(arg_store.size() + 1);
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* const* envp = environ;

    auto err_pipe = make_pipe();
    if (!err_pipe) return kavo::fail(std::move(err_pipe.error()));
    auto exec_pipe = make_pipe();
    if (!exec_pipe) return kavo::fail(std::move(exec_pipe.error()));
    auto& [stderr_read, stderr_write] = *err_pipe;
    auto& [exec_status_read, exec_status_write] = *exec_pipe;

    // With every signal blocked, no handler of ours can run in the child
    // between fork and exec; the child clears the mask just before exec.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(path->c_str(), argv.data(), envp, stderr_write.get(), exec_status_write.get(), parent);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return kavo::fail(kavo::os_error_text(fork_errno));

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
        return kavo::fail(kavo::os_error_text(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO));
    }
    return ChildProcess(pid, std::move(stderr_read));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd stderr_read) noexcept
    : pid_(pid), reaped_(false), stderr_read_(std::move(stderr_read)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stderr_read_(std::move(other.stderr_read_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        stderr_read_ = std::move(other.stderr_read_);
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

kavo::Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (reaped_) return kavo::fail(kavo::os_error_text(ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        const int e = errno;
        if (e == ECHILD) reaped_ = true;  // nothing left to reap or kill
        return kavo::fail(kavo::os_error_text(e));
    }
    if (r == 0) return std::optional<ExitStatus>{};
    reaped_ = true;
    return std::optional<ExitStatus>{ExitStatus(status)};
}

kavo::Result<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (reaped_) return kavo::fail(kavo::os_error_text(ECHILD));
    // The child may have ended on its own already: then the signal changes
    // nothing and the first check below reaps it.
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        auto state = try_wait();
        if (!state) return kavo::fail(std::move(state.error()));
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
    if (r < 0) return kavo::fail(kavo::os_error_text(errno));
    return ExitStatus(status);
}

}  // namespace kavo_embedder_lib::download
