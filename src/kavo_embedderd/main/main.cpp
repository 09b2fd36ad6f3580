// kavo_embedderd: the process entry. Answers --help and --version; otherwise
// builds the runtime (worker threads and a blocking pool), runs the daemon on
// the main thread and turns its outcome into the exit status.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/os/usable_cpus.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"
#include "kavo_embedderd/config/config.hpp"
#include "kavo_embedderd/main/run_daemon.hpp"
#include "kavo_version.hpp"
#include "log/log.hpp"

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

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Loader, relay and forwarding threads may still exist; nothing needs tearing down.
    std::_Exit(status);
}

constexpr const char* USAGE = "Usage: kavo_embedderd [--help | --version]\n";

void print_help() {
    std::fputs(USAGE, stdout);
    std::fputs(
        "\n"
        "Turns text into dense vectors and reranks documents, answering JSON-RPC 2.0\n"
        "and the /v1 routes over HTTP/1.1 and cleartext HTTP/2. With no argument the\n"
        "daemon starts; it takes its whole configuration from the environment\n"
        "variables below, read once at start-up.\n"
        "\n"
        "Options:\n"
        "  --help     print this help and exit\n"
        "  --version  print the version and the ONNX Runtime release the daemon would\n"
        "             load, and exit\n"
        "\n"
        "Environment:\n",
        stdout);
    std::fputs(kavo::embedderd::config::settings_help_text().c_str(), stdout);
    std::fputs(
        "\n"
        "Exit status: 0 after a clean stop (SIGTERM or SIGINT), 1 when start-up fails,\n"
        "2 on a usage error.\n",
        stdout);
}

// The library is found exactly as at start-up, then loaded to ask its release.
void print_version(const kavo::embedderd::config::Settings& settings) {
    std::fputs("kavo_embedderd " KAVO_VERSION "\n", stdout);
    kavo::ml::ort::use_ort_library(kavo::embedderd::config::resolve_ort_dylib_path(settings.ort_library_path));
    auto ort = kavo::ml::ort::ort_functions();
    if (ort) {
        std::fprintf(stdout, "ONNX Runtime %s from %s (built and tested with " KAVO_ORT_VERSION ")\n",
                     (*ort)->version.c_str(), (*ort)->library_path.c_str());
    } else {
        std::fprintf(stdout,
                     "ONNX Runtime: none found that loads (%s); set ORT_DYLIB_PATH to its libonnxruntime.so, "
                     "release " KAVO_ORT_VERSION " or a later 1.x\n",
                     ort.error().message().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_std_fds();
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (argc == 2 && arg == "--help") {
            print_help();
            finish(0);
        }
        if (argc == 2 && arg == "--version") {
            print_version(kavo::embedderd::config::read_settings(kavo::embedderd::config::process_environment(), 0));
            finish(0);
        }
        // The daemon takes no other argument: one given by mistake must not start it.
        const std::string problem = argc == 2 ? "unknown argument '" + std::string(arg) + "'" : "too many arguments";
        std::fprintf(stderr, "kavo_embedderd: %s\n%sTry 'kavo_embedderd --help' for the settings.\n", problem.c_str(),
                     USAGE);
        finish(2);
    }
    const std::size_t descriptors = raise_descriptor_limit();
    std::signal(SIGPIPE, SIG_IGN);
    const auto settings =
        kavo::embedderd::config::read_settings(kavo::embedderd::config::process_environment(), descriptors);

    const unsigned workers = kavo::os::usable_cpus();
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

    auto outcome = kavo::embedderd::run_daemon(io, *blocking, settings);
    if (!outcome) {
        std::fputs(outcome.error().report().c_str(), stderr);
        finish(1);
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    finish(0);
}
