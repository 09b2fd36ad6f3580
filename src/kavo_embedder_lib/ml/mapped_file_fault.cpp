#include "kavo_embedder_lib/ml/mapped_file_fault.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/os/unique_fd.hpp"

namespace kavo::ml {

namespace {

// Only async-signal-safe calls below: write, open, read, close (UniqueFd does
// no more), sigaction, raise; no allocation, no formatting library.

void put(const char* s, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

void put(const char* s) { put(s, std::strlen(s)); }

void put_hex(std::uintptr_t v) {
    char buf[2 + 16];
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < 16; ++i) buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xf];
    put(buf, sizeof buf);
}

std::uintptr_t parse_hex(const char*& p, const char* end) {
    std::uintptr_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        v = (v << 4) | static_cast<std::uintptr_t>(d);
    }
    return v;
}

// The line of /proc/self/maps that holds the address, written out as it is
// (it ends with the mapped file's path).
void put_mapping_of(std::uintptr_t addr) {
    const kavo::os::UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    static char buf[8192];
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < have; ++i) {
            if (buf[i] != '\n') continue;
            const char* p = buf + line_start;
            const char* end = buf + i;
            const std::uintptr_t lo = parse_hex(p, end);
            if (p < end && *p == '-') ++p;
            const std::uintptr_t hi = parse_hex(p, end);
            if (addr >= lo && addr < hi) {
                put("kavo_embedderd: the mapping: ");
                put(buf + line_start, i + 1 - line_start);
                return;
            }
            line_start = i + 1;
        }
        // Keep the unfinished line for the next read (a line longer than the
        // buffer is dropped).
        if (line_start == 0 && have == sizeof buf) have = 0;
        std::memmove(buf, buf + line_start, have - line_start);
        have -= line_start;
    }
}

void on_sigbus(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    put("kavo_embedderd: fatal: SIGBUS reading ");
    put_hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
    if (info && info->si_code == BUS_ADRERR) {
        put(": a memory-mapped file was cut short under the daemon (a model cache file written over in place?); "
            "cache entries must be replaced by deleting them, never rewritten\n");
        put_mapping_of(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else {
        put("\n");
    }
    errno = saved_errno;
    // The default action, for this same fault: the kernel raises it again
    // when the handler returns, and it ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
}

}  // namespace

void report_faults_on_mapped_files() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, nullptr);
    });
}

}  // namespace kavo::ml
