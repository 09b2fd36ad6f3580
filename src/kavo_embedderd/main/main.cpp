// kavo_embedderd: the process entry. Builds the runtime (worker threads and a
// blocking pool), runs the daemon on the main thread and turns its outcome into
// the exit status.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kavo_embedderd/main/run_daemon.hpp"
#include "logging/log.hpp"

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

// Every connection is a descriptor; the usual soft limit of 1024 is far below
// what a busy daemon needs, and the hard limit is ours to take. Returns the
// limit in effect.
std::size_t raise_descriptor_limit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return SIZE_MAX;
    if (lim.rlim_cur < lim.rlim_max) {
        const rlim_t before = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = before;
    }
    return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(lim.rlim_cur);
}

// A worker thread runs the I/O loop until it is stopped. Handlers contain their
// own failures; should one still escape (memory exhausted in the middle of
// networking code), that event is lost, not the process.
void run_worker(boost::asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            KLOG_ERROR("kavo_embedderd", "I/O event failed: {}", e.what());
        } catch (...) {
            KLOG_ERROR("kavo_embedderd", "I/O event failed with an unknown exception");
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
    const std::size_t descriptors = raise_descriptor_limit();
    std::signal(SIGPIPE, SIG_IGN);
    const auto settings = kavo_embedderd::config::read_settings(kavo_embedderd::config::process_environment(), descriptors);

    const unsigned workers = available_cpus();
    boost::asio::io_context io(static_cast<int>(workers));
    auto guard = boost::asio::make_work_guard(io);
    std::optional<boost::asio::thread_pool> blocking;
    std::vector<std::thread> threads;
    try {
        blocking.emplace(4);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { run_worker(io); });
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        finish(1);
    }

    auto outcome = kavo_embedderd::run_daemon(io, *blocking, settings);
    if (!outcome) {
        std::fputs(outcome.error().report().c_str(), stderr);
        finish(1);
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    finish(0);
}
