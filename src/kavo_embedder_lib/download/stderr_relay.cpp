#include "kavo_embedder_lib/download/stderr_relay.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "common/utf8.hpp"
#include "log/log.hpp"

namespace kavo::download {
namespace {

constexpr std::string_view LOG_TARGET = "kavo_embedder_lib::download";

// One line without its LF. Returns false when relaying must stop.
bool relay_one(std::string_view line, const std::function<void(std::string_view)>& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!kavo::utf8::is_valid(line)) return false;
    const std::string_view trimmed = kavo::utf8::trim_white_space(line);
    if (!trimmed.empty()) on_line(trimmed);
    return true;
}

}  // namespace

void relay_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    std::string pending;
    bool relaying = true;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        if (!relaying) continue;  // drain only
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf; relaying && (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
            relaying = relay_one(std::string_view(pending).substr(start, lf - start), on_line);
        if (!relaying) {
            pending.clear();
            continue;
        }
        pending.erase(0, start);
    }
    if (relaying && !pending.empty()) relay_one(pending, on_line);
}

void start_curl_stderr_relay(kavo::os::UniqueFd fd, std::string short_name) {
    try {
        std::thread([fd = std::move(fd), name = std::move(short_name)]() {
            relay_lines(fd.get(),
                        [&name](std::string_view line) { KLOG_INFO(LOG_TARGET, "[curl {}] {}", name, line); });
        }).detach();
    } catch (const std::system_error& e) {
        // The pipe closes with the lost thread; curl then fails on its next
        // write to standard error and the download is reported as failed.
        KLOG_WARN(LOG_TARGET, "Cannot relay curl output: {}", e.what());
    }
}

}  // namespace kavo::download
