// One file: curl writes `dest`.download itself; we only watch its size.
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/os/child_process.hpp"
#include "common/os_error.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/download/file_system.hpp"
#include "kavo_embedder_lib/download/progress.hpp"
#include "kavo_embedder_lib/download/stall_watch.hpp"
#include "kavo_embedder_lib/download/stderr_relay.hpp"
#include "log/log.hpp"

namespace kavo::download {
namespace {

using kavo::os::ChildProcess;
using kavo::os::ExitStatus;

constexpr std::string_view LOG_TARGET = "kavo_embedder_lib::download";
constexpr double MIB = 1048576.0;

// Poll until curl exits, publishing the temporary file's size on every round.
// curl itself has no time limit (a peer that stops sending mid-body keeps it
// waiting for good), so a download that stops growing is ended here: curl is
// stopped and the download counts as failed, like any unsuccessful curl.
kavo::Result<ExitStatus> watch_until_exit(ChildProcess& curl, const std::string& tmp_path,
                                          const std::string& short_name, const DownloadOptions& options) {
    StallWatch watch(options.stall_timeout, StallWatch::Clock::now());
    while (true) {
        auto state = curl.try_wait();
        if (!state) return kavo::fail("curl wait error: " + state.error().message());
        if (*state) return **state;
        const std::uint64_t size = file_size(tmp_path).value_or(0);
        report(options.progress, [size](DownloadProgress& p) { p.bytes_downloaded = size; });
        const auto now = StallWatch::Clock::now();
        if (watch.stalled(size, now)) {
            KLOG_WARN(LOG_TARGET, "Download of {} stalled: no data for {:.1f} s — stopping curl", short_name,
                      static_cast<double>(watch.idle_for(now).count()) / 1000.0);
            auto ended = curl.terminate(options.stop_grace);
            if (!ended) return kavo::fail("curl wait error: " + ended.error().message());
            return *ended;  // killed by our signal; a curl that finished just now keeps its success
        }
        KLOG_INFO(LOG_TARGET, "Downloading {}: {:.1f} MB so far…", short_name, static_cast<double>(size) / MIB);
        std::this_thread::sleep_for(options.poll_interval);
    }
}

}  // namespace

kavo::Result<std::string> download_file(const std::string& url, const std::string& dest,
                                        const DownloadOptions& options) {
    if (auto made = create_dir_all(parent_dir(dest)); !made) return kavo::fail(std::move(made.error()));

    const std::string tmp_path = dest + ".download";
    const std::string short_name = short_file_name(dest);
    report(options.progress, [&short_name](DownloadProgress& p) {
        p.current_file = short_name;
        p.bytes_downloaded = 0;
    });
    KLOG_INFO(LOG_TARGET, "Downloading {} → {}", url, dest);

    // Arguments go to curl as a vector, never through a shell, and curl never
    // outlives the daemon. The temporary file is overwritten from the start,
    // never resumed.
    auto curl = ChildProcess::spawn("curl", {"--progress-bar", "--location", "--fail", "--output", tmp_path, url},
                                    {.end_with_parent = true});
    if (!curl) return kavo::fail("curl execution failed: " + kavo::os_error_text(curl.error().err));
    start_curl_stderr_relay(curl->take_stderr(), short_name);

    auto status = watch_until_exit(*curl, tmp_path, short_name, options);
    if (!status) return kavo::fail(std::move(status.error()));
    if (!status->success()) {
        std::remove(tmp_path.c_str());  // a leftover is harmless: the next run overwrites it
        return kavo::fail("Download failed for URL: " + url);
    }

    if (const auto size = file_size(tmp_path)) {
        report(options.progress, [&size](DownloadProgress& p) { p.bytes_downloaded = *size; });
        KLOG_INFO(LOG_TARGET, "Download complete: {} ({:.2f} MB)", short_name, static_cast<double>(*size) / MIB);
    }
    if (std::rename(tmp_path.c_str(), dest.c_str()) != 0)
        return kavo::fail("Failed to rename temp file: " + kavo::os_error_text(errno));
    return dest;
}

}  // namespace kavo::download
