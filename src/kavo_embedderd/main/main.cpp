// kavo_embedderd: the process entry. Builds the runtime (worker threads and a
// blocking pool), runs the daemon on the main thread and turns its outcome into
// the exit status.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kavo_embedderd/main/run_daemon.hpp"

namespace {

// A closed standard descriptor would be reused by the first file or socket we
// open, and our output would land there.
void reopen_closed_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            int nfd = ::open("/dev/null", O_RDWR);
            if (nfd >= 0 && nfd != fd) {
                ::dup2(nfd, fd);
                ::close(nfd);
            }
        }
    }
}

unsigned available_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Loader, relay and forwarding threads may still exist; nothing needs tearing down.
    std::_Exit(status);
}

}  // namespace

int main() {
    reopen_closed_std_fds();
    std::signal(SIGPIPE, SIG_IGN);

    const unsigned workers = available_cpus();
    boost::asio::io_context io(static_cast<int>(workers));
    auto guard = boost::asio::make_work_guard(io);
    std::optional<boost::asio::thread_pool> blocking;
    std::vector<std::thread> threads;
    try {
        blocking.emplace(4);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        finish(1);
    }

    auto outcome = kavo_embedderd::run_daemon(io, *blocking);
    if (!outcome) {
        std::fputs(outcome.error().report().c_str(), stderr);
        finish(1);
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    finish(0);
}
